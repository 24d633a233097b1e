#pragma once
// Diagnostic lines on standard error. Each line is written whole with one write, so lines from
// different threads never interleave. Callers pass the full text, prefix included ("[Orvane] ..."); control
// characters in it are written as escapes (a line feed as \n, a NUL as \x00, a backslash as \\), so one
// call is one line.
#include <fmt/format.h>
#include <string_view>

namespace util {

void diag(std::string_view line);

template <class... Args>
void diagf(fmt::format_string<Args...> f, Args&&... args) {
  diag(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace util
