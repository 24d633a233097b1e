#include "soniox/token_reply.hpp"

#include "util/json_strict.hpp"

namespace soniox {

util::Result<std::string> read_token_reply(std::string_view body) {
  // Only `token` is read, so only a repeated `token` makes the reply unreadable.
  auto parsed = util::parse_strict(body, util::Duplicates::keep_last, {"token"});
  if (!parsed) return std::move(parsed).take_error();
  util::Record rec(*parsed);
  auto token = rec.required<std::string>("token");
  if (!rec.ok()) return util::err("expected a JSON object with a string member \"token\"");
  return token;
}

}  // namespace soniox
