#pragma once
// What every fuzz target shares: the entry point libFuzzer calls, and a check that stays in release
// builds, where `assert` would vanish.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzzcheck {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

// Whether a value can be written as JSON text (it cannot when a string in it is not valid UTF-8).
template <class Json>
bool writable(const Json& value) {
  try {
    (void)value.dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the next line (without its line feed) off the front of `rest`.
inline std::string_view next_line(std::string_view& rest) {
  const auto line = rest.substr(0, rest.find('\n'));
  rest.remove_prefix(std::min(rest.size(), line.size() + 1));
  return line;
}

}  // namespace fuzzcheck

#define FUZZ_CHECK(condition) ((condition) ? void(0) : fuzzcheck::fail(#condition, __FILE__, __LINE__))
