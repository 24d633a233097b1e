#pragma once
// Strict reading of the records the system exchanges: text whose object repeats a key is unreadable
// (unless its reader keeps the last value), text nested deeper than kMaxJsonDepth is unreadable, and a
// record with a member of the wrong type or without a required member is unreadable. Every JSON text
// from outside is read here.
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

// Arrays and objects nested deeper than this are refused while reading: copying, comparing or writing a
// JSON value recurses once per level, and a few tens of thousands of levels overflow the stack.
inline constexpr int kMaxJsonDepth = 256;

// What a name that an object repeats does to the reading.
enum class Duplicates {
  refuse,
  // The member takes the last value given to it, for records whose readers ignore what they do not read.
  keep_last,
};

// Parses JSON text, refusing duplicate keys at any depth (unless told to keep the last value), nesting
// beyond kMaxJsonDepth and a NUL byte anywhere; reading stops at the first fault and costs in proportion to
// the text. The error is a short description that quotes at most a short prefix of the text. Keeping the
// last value, the outermost object may still give each name in `once` only once: the members a reader
// reads, among others it ignores.
Result<nlohmann::json> parse_strict(std::string_view text, Duplicates duplicates = Duplicates::refuse,
                                    std::initializer_list<std::string_view> once = {});
// The same, refusing duplicate keys and keeping the members of each object in the order of the text.
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text);

// Reads members of one JSON object. Any missing required member or wrongly typed member marks the
// record unreadable; callers read every member and then check `ok()`.
class Record {
 public:
  explicit Record(const nlohmann::json& v) : v_(v), ok_(v.is_object()) {}

  bool ok() const noexcept { return ok_; }

  template <class T>
  T required(std::string_view key) {
    auto v = optional<T>(key);
    if (!v) {
      ok_ = false;
      return T{};
    }
    return std::move(*v);
  }

  // Absent and null both read as nullopt.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    if (!ok_) return std::nullopt;
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return std::nullopt;
    std::optional<T> out = convert<T>(*it);
    if (!out) ok_ = false;
    return out;
  }

  template <class T>
  static std::optional<T> convert(const nlohmann::json& j);

 private:
  const nlohmann::json& v_;
  bool ok_;
};

template <>
inline std::optional<std::string> Record::convert<std::string>(const nlohmann::json& j) {
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}
template <>
inline std::optional<bool> Record::convert<bool>(const nlohmann::json& j) {
  if (!j.is_boolean()) return std::nullopt;
  return j.get<bool>();
}
template <>
inline std::optional<std::int64_t> Record::convert<std::int64_t>(const nlohmann::json& j) {
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!j.is_number_integer()) return std::nullopt;
  return j.get<std::int64_t>();
}
template <>
inline std::optional<std::uint64_t> Record::convert<std::uint64_t>(const nlohmann::json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
  return std::nullopt;
}
template <>
inline std::optional<std::uint32_t> Record::convert<std::uint32_t>(const nlohmann::json& j) {
  auto v = convert<std::uint64_t>(j);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}
template <>
inline std::optional<double> Record::convert<double>(const nlohmann::json& j) {
  if (!j.is_number()) return std::nullopt;
  return j.get<double>();
}
template <>
inline std::optional<nlohmann::json> Record::convert<nlohmann::json>(const nlohmann::json& j) {
  return j;
}

}  // namespace util
