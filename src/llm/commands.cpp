/*
 * Connects the pages' command names to the assistant's operations. A table declares each command's
 * arguments and names a coroutine that reads them, calls the operation and turns its result into a
 * reply, passing errors on unchanged. The argument names in a row and those its coroutine reads
 * are separate strings that have to agree.
 */
#include "llm/commands.hpp"

#include "llm/ask.hpp"
#include "llm/digest.hpp"
#include "llm/repo.hpp"
#include "llm/translate.hpp"

namespace llm {

namespace {

namespace asio = boost::asio;
using shell::AppHandle;
using shell::Args;
using shell::ArgType;
using shell::CommandResult;
using shell::Need;
using shell::Reply;
using shell::RuntimeBody;
using Json = nlohmann::ordered_json;

// Serves operations whose value converts straight to JSON, such as the digest and translation
// texts; values that need to_json build their reply themselves.
template <class T>
CommandResult reply_with(util::Result<T> r) {
  if (!r) return std::move(r).take_error();
  return Reply{Json(std::move(*r))};
}

// NOTE: arguments are built before each co_await: g++ 12 destroys a braced temporary inside a co_await
// expression twice.
asio::awaitable<CommandResult> ask(Args args, AppHandle app) {
  // The values are matched by position. The first six are all strings, so two of them swapped
  // would still compile.
  AskArgs typed{args.str("apiKey"),  args.str("systemPrompt"),  args.str("taskType"),     args.str("question"),
                args.str("context"), args.str("knowledgeBase"), args.opt_str("proxyUrl"), args.opt_str("requestId")};
  auto r = co_await ask_claude(std::move(typed), std::move(app));
  if (!r) co_return std::move(r).take_error();
  // The answer's text has already gone out as events, so success carries only null.
  co_return shell::null_reply();
}

// The app handle stays unnamed because a digest emits no events; its whole result is the reply.
asio::awaitable<CommandResult> digest(Args args, AppHandle) {
  DigestArgs typed{args.str("apiKey"), args.str("code"), args.str("digestPrompt"), args.opt_str("proxyUrl"),
                   args.opt_str("requestId")};
  co_return reply_with(co_await digest_code(std::move(typed)));
}

asio::awaitable<CommandResult> translate(Args args, AppHandle) {
  std::string text = args.str("text"), source = args.str("sourceLang"), target = args.str("targetLang");
  co_return reply_with(co_await translate_text(std::move(text), std::move(source), std::move(target)));
}

asio::awaitable<CommandResult> translate_segments(Args args, AppHandle) {
  std::string text = args.str("text"), source = args.str("sourceLang"), target = args.str("targetLang");
  auto r = co_await translate_text_segments(std::move(text), std::move(source), std::move(target));
  if (!r) co_return std::move(r).take_error();
  // Starting from an explicit array makes an empty result reply with [] rather than null. The
  // segments keep their order.
  Json out = Json::array();
  for (const auto& s : *r) out.push_back(to_json(s));
  co_return Reply{std::move(out)};
}

// The reader is called directly, not awaited, so this coroutine does not suspend while the
// repository is read.
asio::awaitable<CommandResult> repo(Args args, AppHandle) {
  auto r = read_repo(args.str("path"));
  if (!r) co_return std::move(r).take_error();
  co_return Reply{to_json(*r)};
}

asio::awaitable<CommandResult> repo_index(Args args, AppHandle) {
  // There is no error branch here: whatever the index reader returns becomes the reply.
  co_return Reply{Json(read_repo_index(args.str("path")))};
}

asio::awaitable<CommandResult> file_text(Args args, AppHandle) {
  co_return reply_with(read_file_text(args.str("path")));
}

// Shared by both translation rows, which each take a copy. It is built during static
// initialization, so the rows must not be requested from another file's static initializer.
const std::vector<shell::ArgSpec> kTranslateArgs{
    {"text", ArgType::String}, {"sourceLang", ArgType::String}, {"targetLang", ArgType::String}};

}  // namespace

// Arguments marked optional are the ones the coroutines read with opt_str; the others are read
// with str. A change to one side needs the same change on the other.
std::vector<shell::CommandRow> command_rows() {
  return {
      {"ask_claude",
       {{"apiKey", ArgType::String},
        {"systemPrompt", ArgType::String},
        {"taskType", ArgType::String},
        {"question", ArgType::String},
        {"context", ArgType::String},
        {"knowledgeBase", ArgType::String},
        {"proxyUrl", ArgType::String, Need::Optional},
        {"requestId", ArgType::String, Need::Optional}},
       RuntimeBody(ask)},
      {"digest_code",
       {{"apiKey", ArgType::String},
        {"code", ArgType::String},
        {"digestPrompt", ArgType::String},
        {"proxyUrl", ArgType::String, Need::Optional},
        {"requestId", ArgType::String, Need::Optional}},
       RuntimeBody(digest)},
      {"translate_text", kTranslateArgs, RuntimeBody(translate)},
      {"translate_text_segments", kTranslateArgs, RuntimeBody(translate_segments)},
      {"read_repo", {{"path", ArgType::String}}, RuntimeBody(repo)},
      {"read_repo_index", {{"path", ArgType::String}}, RuntimeBody(repo_index)},
      {"read_file_text", {{"path", ArgType::String}}, RuntimeBody(file_text)},
  };
}

}  // namespace llm
