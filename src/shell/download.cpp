/*
 * Words the refusal by comparing the start of the address with two schemes; any other address goes
 * through `util::echo`.
 */
#include "shell/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "util/echo.hpp"

namespace shell {

std::string download_refusal(std::string_view address) {
  for (std::string_view scheme : {"data:", "blob:"}) {
    const bool is = address.size() >= scheme.size() &&
                    std::ranges::equal(address.substr(0, scheme.size()), scheme, [](char a, char b) {
                      // Only the address is lowercased, so the listed schemes must be lowercase:
                      // `DATA:,hi` matches `data:` and reports 8 bytes.
                      return std::tolower(static_cast<unsigned char>(a)) == b;
                    });
    if (is) return fmt::format("[Orvane] refused a download of a {} address ({} bytes)", scheme, address.size());
  }
  return fmt::format("[Orvane] refused a download of {}", util::echo(address));
}

}  // namespace shell
