#include "util/json_strict.hpp"

#include <set>
#include <vector>

namespace util {

Result<nlohmann::json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto check = [&](int /*depth*/, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (ev) {
      case E::object_start:
        keys.emplace_back();
        break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  nlohmann::json out = nlohmann::json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (out.is_discarded()) return err("invalid JSON");
  if (duplicate) return err("duplicate key");
  return out;
}

}  // namespace util
