// The embedded pages served for an arbitrary path: whatever the path, the window receives one of the
// packed files (the one the path names, or the application page), never anything else, and a page always
// comes with its content-security policy.
#include <set>

#include "check.hpp"
#include "config/app.conf.hpp"
#include "config/assets.hpp"
#include "shell/serve.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::set<Bytes>& packed_files() {
  static const std::set<Bytes> files = [] {
    std::set<Bytes> out;
    for (const auto& entry : config::asset_table().entries) out.insert(*config::asset_table().read(entry));
    return out;
  }();
  return files;
}

bool has_header(const shell::AssetResponse& r, std::string_view name) {
  return std::ranges::any_of(r.headers, [&](const auto& h) { return h.first == name; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto r = shell::serve_asset(config::asset_table(), config::data::kCsp, fuzzcheck::text(data, size));
  FUZZ_CHECK(r.status == 200);
  FUZZ_CHECK(packed_files().contains(r.body));
  FUZZ_CHECK(has_header(r, "content-type"));
  for (const auto& [name, value] : r.headers)
    if (name == "content-type" && value == "text/html") FUZZ_CHECK(has_header(r, "content-security-policy"));
  return 0;
}
