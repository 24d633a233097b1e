#include "util/json_strict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "util/echo.hpp"
#include "util/utf8.hpp"

namespace util {

namespace {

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
    // Cut before the first byte that is not part of a whole character, such as the start of one the
    // text ended in or a byte that made the parser stop, so the message stays valid UTF-8.
    std::string_view token = what.substr(from, to - from);
    token = token.substr(0, valid_utf8_prefix(token));
    return fmt::format("{}{}{}", what.substr(0, from), echo(token), what.substr(to));
  }
  return std::string(what);
}

// The parser takes a NUL byte for the end of the text, so `{"id":7}` followed by a NUL and anything at all
// would read as the object alone. JSON text never holds one, not even inside a string.
std::optional<std::string> nul_byte(std::string_view text) {
  const auto* nul = static_cast<const char*>(std::memchr(text.data(), '\0', text.size()));
  if (!nul) return std::nullopt;
  const auto before = text.substr(0, static_cast<std::size_t>(nul - text.data()));
  const auto line_start = before.rfind('\n');
  const auto column = line_start == std::string_view::npos ? before.size() + 1 : before.size() - line_start;
  const auto line = std::count(before.begin(), before.end(), '\n') + 1;
  return fmt::format("parse error at line {}, column {}: unexpected NUL byte", line, column);
}

// Objects up to this many members are checked for a repeated name by walking their members; a larger one
// of the ordered kind gets an index of its names, so reading stays linear in the number of members.
constexpr std::size_t kWalkedMembers = 16;

// Builds the value from the parser's events, refusing a repeated name as soon as its key is read and a
// container opened deeper than kMaxJsonDepth before anything of it is read.
template <class Json>
class Builder {
 public:
  using string_t = typename Json::string_t;
  using object_t = typename Json::object_t;
  using array_t = typename Json::array_t;

  Builder(Json& root, Duplicates duplicates, std::initializer_list<std::string_view> once)
      : root_(root), duplicates_(duplicates), once_(once) {}

  bool null() { return (void)place(nullptr), true; }
  bool boolean(bool v) { return (void)place(v), true; }
  bool number_integer(typename Json::number_integer_t v) { return (void)place(v), true; }
  bool number_unsigned(typename Json::number_unsigned_t v) { return (void)place(v), true; }
  bool number_float(typename Json::number_float_t v, const string_t&) { return (void)place(v), true; }
  // The lexer clears its buffer before the next token, so the text can be taken rather than copied.
  bool string(string_t& v) { return (void)place(std::move(v)), true; }
  // JSON text never produces binary values.
  bool binary(typename Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    auto& top = open_.back();
    auto& members = top.value->template get_ref<object_t&>();
    if constexpr (!kOrdered) {
      // A map: inserting tells whether the name was there.
      auto [at, inserted] = members.try_emplace(std::move(name));
      if (!inserted && !repeat(at->first)) return false;
      top.member = &at->second;
    } else {
      // A vector of members: names are looked up in the members or, for a large object, in its index.
      auto& list = static_cast<typename object_t::Container&>(members);
      if (auto earlier = find(top, list, name)) {
        if (!repeat(name)) return false;
        top.member = &list[*earlier].second;
        return true;
      }
      if (top.names) top.names->emplace(name, list.size());
      list.emplace_back(std::move(name), nullptr);
      top.member = &list.back().second;
      if (!top.names && list.size() > kWalkedMembers) {
        top.names = std::make_unique<std::unordered_map<string_t, std::size_t>>();
        for (std::size_t i = 0; i < list.size(); ++i) top.names->emplace(list[i].first, i);
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const typename Json::exception& e) {
    why_ = parse_error_text(e.what());
    return false;
  }

  // Why reading stopped.
  std::string& why() { return why_; }

 private:
  static constexpr bool kOrdered = std::is_same_v<Json, nlohmann::ordered_json>;

  struct Open {
    Json* value;
    // In an object, where the value after the last key goes.
    Json* member = nullptr;
    // The names of a large ordered object, with their positions.
    std::unique_ptr<std::unordered_map<string_t, std::size_t>> names;
  };

  template <class V>
  Json* place(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    auto& top = open_.back();
    if (top.value->is_array()) {
      auto& items = top.value->template get_ref<array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *top.member = Json(std::forward<V>(v));
    return top.member;
  }

  bool open(typename Json::value_t kind) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      why_ = fmt::format("nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    open_.push_back(Open{place(kind), nullptr, nullptr});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  // Where `name` already is among the members of an ordered object.
  template <class Members>
  std::optional<std::size_t> find(const Open& top, const Members& members, const string_t& name) const {
    if (top.names) {
      auto it = top.names->find(name);
      if (it == top.names->end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].first == name) return i;
    return std::nullopt;
  }

  // A name read a second time: refused, or its member takes the new value.
  bool repeat(const string_t& name) {
    const bool read_once = open_.size() == 1 && std::find(once_.begin(), once_.end(), name) != once_.end();
    if (duplicates_ == Duplicates::keep_last && !read_once) return true;
    why_ = fmt::format("duplicate key \"{}\"", echo(name));
    return false;
  }

  Json& root_;
  Duplicates duplicates_;
  std::initializer_list<std::string_view> once_;
  std::vector<Open> open_;
  std::string why_;
};

template <class Json>
Result<Json> parse(std::string_view text, Duplicates duplicates, std::initializer_list<std::string_view> once = {}) {
  if (auto why = nul_byte(text)) return err(std::move(*why));
  Json root;
  Builder<Json> builder(root, duplicates, once);
  if (!Json::sax_parse(text.data(), text.data() + text.size(), &builder)) return err(std::move(builder.why()));
  return root;
}

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text, Duplicates duplicates,
                                    std::initializer_list<std::string_view> once) {
  return parse<nlohmann::json>(text, duplicates, once);
}

Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text) {
  return parse<nlohmann::ordered_json>(text, Duplicates::refuse);
}

}  // namespace util
