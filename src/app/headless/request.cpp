#include "app/headless/request.hpp"

#include <fmt/format.h>

#include "util/json_strict.hpp"

namespace app::headless {

util::Result<nlohmann::ordered_json> read_request(std::string_view line, nlohmann::json& id) {
  // Ordered, so that a page's payload keeps the order of its members.
  auto parsed = util::parse_strict_ordered(line);
  if (!parsed) return util::err(fmt::format("unreadable request: {}", parsed.error()));
  if (!parsed->is_object()) return util::err("unreadable request: not a JSON object");
  if (auto it = parsed->find("id"); it != parsed->end() && !it->is_null()) {
    // Larger whole numbers and fractions read as floating point, which would not come back as sent.
    if (!it->is_number_integer() && !it->is_string()) {
      return util::err("unreadable request: `id` must be a whole number in the 64-bit range or a string");
    }
    id = nlohmann::json(*it);
  }
  return std::move(*parsed);
}

}  // namespace app::headless
