// `digest_code` on both roads against the substitute maker's service and Messages API over TLS.
#include "llm/digest.hpp"

#include <gmock/gmock.h>

#include "fixture.hpp"
#include "run_sync.hpp"

namespace {

using namespace llmtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

// Drives `digest_code` to its end over real TLS connections and checks both its outcome and the
// request a peer recorded. A proxy URL in the arguments sends the request to maker_; without one
// it goes to messages_, whose address the base class puts in the endpoints before the test body
// runs. Tests build arguments, run them through digest, which flattens the result to one string,
// then ask the peer what it received. Peers belong to the fixture object, so their records start
// empty in each test.
class Digest : public PeerTest {
 protected:
  // Defaults form a valid request, so a test overrides just the value it is about. The optional
  // URL alone selects the road; nullopt there means the caller's own key.
  llm::DigestArgs args(bool proxy, std::string key = "key-1", std::string code = "fn main() {}\n") {
    return {std::move(key), std::move(code), "Summarise the code.",
            proxy ? std::optional<std::string>(maker_.url("https")) : std::nullopt, std::nullopt};
  }
  // "ok: <summary>" or "error: <message>".
  std::string digest(llm::DigestArgs a) {
    // The prefix keeps an empty summary, "ok: ", distinct from an error.
    auto r = testsupport::run_sync(llm::digest_code(std::move(a)));
    return r ? "ok: " + *r : "error: " + r.error();
  }
};

TEST_F(Digest, ProxyRoad) {
  std::string result;
  // The outcome leaves through the captured variable because stderr_of returns just the log text.
  // The key is padded with spaces, the code with line feeds.
  const std::string err = stderr_of([&] { result = digest(args(true, " tok-9 ", "\n\ncode\n\n")); });
  EXPECT_EQ(result, "ok: A short digest.");
  const auto reqs = requests(maker_);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/v1/llm/digest");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-9");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  // The body is matched as text, which also fixes the member order. The code keeps its outer line
  // feeds, unlike the key, hence code_len=8: four letters and four line feeds. The id must have
  // the form of a version 4 UUID: a 4 opens the third group and 8, 9, a or b the fourth.
  EXPECT_THAT(reqs[0]["body"].get<std::string>(),
              MatchesRegex(R"(\{"code":"\\n\\ncode\\n\\n","digestPrompt":"Summarise the code.",)"
                           R"("request_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})"));
  EXPECT_THAT(err, HasSubstr("[Orvane] Digesting via proxy — url=" + maker_.url("https") +
                             "/v1/llm/digest, code_len=8\n[Orvane] Proxy digest complete — summary_len=15\n"));
  EXPECT_THAT(err, Not(HasSubstr("tok-9")));
  // A digest hands back its summary as a value and emits no application event.
  EXPECT_TRUE(recorder_->take().empty());
}

TEST_F(Digest, OwnKeyRoad) {
  std::string result;
  // Tab and line feed around the key must go, since the header is compared with the bare "sk-2".
  const std::string err = stderr_of([&] { result = digest(args(false, "\tsk-2\n", "\n  x\n\n")); });
  EXPECT_EQ(result, "ok: Hello from the model.");
  const auto reqs = requests(messages_);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/v1/messages");
  EXPECT_EQ(reqs[0]["headers"]["x-api-key"], "sk-2");
  EXPECT_EQ(reqs[0]["headers"]["anthropic-version"], "2023-06-01");
  // Of the three line feeds before "  x", two belong to the lead-in and one to the code. The
  // logged code_len=6 counts the code without the lead-in.
  EXPECT_EQ(reqs[0]["body"],
            "{\"model\":\"claude-sonnet-4-6\",\"max_tokens\":4096,\"stream\":false,\"system\":\"Summarise the code.\","
            "\"messages\":[{\"role\":\"user\",\"content\":\"下面是仓库内容（多文件拼接）：\\n\\n\\n  x\\n\\n\"}]}");
  EXPECT_THAT(err, HasSubstr("[Orvane] Digesting code with claude-sonnet-4-6 (BYOK) — code_len=6\n"
                             "[Orvane] Digest complete — summary_len=21\n"));
  EXPECT_THAT(err, Not(HasSubstr("sk-2")));
}

TEST_F(Digest, RefusedBeforeAnyRequest) {
  for (const bool proxy : {true, false}) {
    SCOPED_TRACE(proxy ? "proxy" : "own key");
    // Both values are blank here, which pins the order: the key is checked before the code.
    EXPECT_EQ(digest(args(proxy, " \n", " \n")), "error: API key / auth token is empty");
    // U+3000 is the ideographic space, so blank means Unicode white space, not just ASCII.
    EXPECT_EQ(digest(args(proxy, "k", "\n\t \u3000")), "error: No code to digest");
  }
  EXPECT_TRUE(requests(maker_).empty());
  EXPECT_TRUE(requests(messages_).empty());
}

TEST_F(Digest, Failures) {
  // The socket that obtained this port is already closed, so a connect there is refused at once.
  const std::string port = std::to_string(refusing_port());
  struct Case {
    const char* name;
    bool proxy;
    json reply;  // a route for the road's path; null: the peer's own answer
    std::string expected;
  } cases[] = {
      {"own key: model unavailable, no fallback", false, nullptr,
       R"(error: Digest API 404: {"error":{"message":"model: claude-sonnet-4-6","type":"not_found_error"},"type":"error"})"},
      {"own key: no response", false, {{"hang", true}}, "error: Digest request failed: read response head: timed out"},
      {"own key: not JSON",
       false,
       {{"body", "<html>"}},
       "error: Failed to parse digest response: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {"own key: body stalls",
       false,
       {{"events", {"{"}}, {"stall_after", 0}},
       "error: Failed to parse digest response: read response body: timed out"},
      {"own key: content of another shape",
       false,
       {{"body", {{"content", "text"}}}},
       "error: Failed to parse digest response: expected a JSON object of the reply's shape"},
      {"own key: no text block", false, {{"body", {{"content", json::array({{{"type", "tool_use"}}})}}}}, "ok: "},
      {"proxy: 401", true, {{"status", 401}, {"body", "no"}}, "error: Session expired. Please log in again."},
      {"proxy: 429", true, {{"status", 429}, {"body", "no"}}, "error: Digest quota exceeded. Please try again later."},
      {"proxy: other status", true, {{"status", 503}, {"body", "down"}}, "error: Proxy digest error 503: down"},
      {"proxy: no response",
       true,
       {{"hang", true}},
       "error: Proxy digest request failed: read response head: timed out"},
      {"proxy: not an object",
       true,
       {{"body", "[1]"}},
       "error: Failed to parse proxy digest response: expected a JSON object of the reply's shape"},
      {"proxy: empty object", true, {{"body", "{}"}}, "ok: "},
      // An interim answer the request did not ask for comes before the final one.
      {"proxy: 100 Continue first",
       true,
       {{"interim", {100}}, {"body", {{"summary", "After a pause."}}}},
       "ok: After a pause."},
      {"own key: 100 Continue first",
       false,
       {{"interim", {100}}, {"body", {{"content", json::array({{{"type", "text"}, {"text", "Digest."}}})}}}},
       "ok: Digest."},
  };
  // Affects the peer's own answer, which the first row gets because its reply is null. The other
  // own-key rows install a route instead.
  messages_.call({{"cmd", "messages"}, {"unavailable", {"claude-sonnet-4-6"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProcess& peer = c.proxy ? maker_ : messages_;
    // The peer lists all requests since it started, so a row has to compare against the count
    // before it.
    const auto before = requests(peer).size();
    if (!c.reply.is_null()) {
      // Works on a copy because the rows are const; the command and path are filled in here so
      // that a row holds just the answer.
      json cmd = c.reply;
      cmd["cmd"] = "route";
      cmd["path"] = c.proxy ? "/v1/llm/digest" : "/v1/messages";
      peer.call(cmd);
    }
    EXPECT_EQ(digest(args(c.proxy)), c.expected);
    EXPECT_EQ(requests(peer).size(), before + 1);  // one request, never a second model
  }
  auto refused = args(true);
  // Connecting fails before TLS starts, and the message names the host and port taken from this
  // URL.
  refused.proxy_url = "https://127.0.0.1:" + port;
  EXPECT_EQ(digest(refused),
            "error: Proxy digest request failed: connect to 127.0.0.1:" + port + ": Connection refused");
  EXPECT_TRUE(recorder_->take().empty());
}

}  // namespace
