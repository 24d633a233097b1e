#include "util/json_strict.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "util/echo.hpp"

namespace util {

namespace {

// Thrown from the parser's callback: it ends the reading at once, before the rest of the text is read.
struct Refused {
  std::string why;
};

// After the token the parser may add "'; expected " and the kind of token it wanted; the longest kind it
// names is "'[', '{', or a literal".
constexpr std::size_t kMaxExpectedSuffix = 48;

// The parser's message names the token it stopped at; that token is the sender's text and may be huge.
std::string parse_error_text(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  for (std::string_view marker : {std::string_view("last read: '"), std::string_view("number overflow parsing '")}) {
    const auto at = what.find(marker);
    if (at == std::string_view::npos) continue;
    const auto from = at + marker.size();
    // The token may hold the suffix's own words, so only a match near the end is the parser's.
    auto to = what.rfind("'; expected ");
    if (to == std::string_view::npos || to < from || what.size() - to > kMaxExpectedSuffix)
      to = what.ends_with('\'') ? what.size() - 1 : what.size();
    if (to < from) break;
    return fmt::format("{}{}{}", what.substr(0, from), echo(what.substr(from, to - from)), what.substr(to));
  }
  return std::string(what);
}

template <class Json>
Result<Json> parse(std::string_view text) {
  std::vector<std::set<std::string, std::less<>>> keys;
  auto check = [&](int depth, typename Json::parse_event_t ev, Json& parsed) {
    using E = typename Json::parse_event_t;
    switch (ev) {
      case E::object_start:
      case E::array_start:
        if (depth >= kMaxJsonDepth) throw Refused{fmt::format("nested deeper than {} levels", kMaxJsonDepth)};
        if (ev == E::object_start) keys.emplace_back();
        break;
      case E::object_end:
        keys.pop_back();
        break;
      case E::key: {
        const auto& key = parsed.template get_ref<const std::string&>();
        if (!keys.back().insert(key).second) throw Refused{fmt::format("duplicate key \"{}\"", echo(key))};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check);
  } catch (const Refused& r) {
    return err(r.why);
  } catch (const typename Json::exception& e) {
    return err(parse_error_text(e.what()));
  }
}

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text) { return parse<nlohmann::json>(text); }

Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text) {
  return parse<nlohmann::ordered_json>(text);
}

}  // namespace util
