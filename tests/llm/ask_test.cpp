// `ask_claude` on both roads against the substitute maker's service and Messages API over TLS: the
// requests on the wire, the events in order and the command's result for every row of the failure table.
#include "llm/ask.hpp"

#include <gmock/gmock.h>

#include "fixture.hpp"
#include "run_sync.hpp"

namespace {

using namespace llmtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// One piece of reply text as a server-sent event: a single data line and the blank line that ends
// it. It has no event line, so the reader has to find the type in the JSON. Some tests cut this
// string with substr to put a frame boundary inside an event.
std::string delta(const std::string& text) {
  return "data: " + json{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}.dump() +
         "\n\n";
}
const std::string kStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// Each test calls ask, then compares what it returned with two records: recorder_ has the events
// the command emitted, and requests() has what a peer received. maker_ plays the proxy service and
// messages_ the Messages API. The event lists are compared whole, so a loop has to call
// recorder_->take() after each ask, or events of one case would show up in the next.
class Ask : public PeerTest {
 protected:
  // Six strings, then the optional proxy_url and request_id, both unset. The missing proxy_url is
  // what selects the own key road.
  llm::AskArgs own_key_args(std::string key = "sk-user-1") {
    return {std::move(key), "You help.", "answer", "What is RAG?", "We talked about retrieval.", "",
            std::nullopt,   std::nullopt};
  }
  // Differs from own_key_args only in the key and in proxy_url, and setting that one field moves
  // the call to the maker's service.
  llm::AskArgs proxy_args(std::string key = "tok-1") {
    auto a = own_key_args(std::move(key));
    a.proxy_url = maker_.url("https");
    return a;
  }
  // "ok" or the error message.
  std::string ask(llm::AskArgs args) {
    // Blocks until the command has finished, so the events and requests can be examined as soon as
    // this returns.
    auto r = testsupport::run_sync(llm::ask_claude(std::move(args), app_->handle()));
    return r ? "ok" : r.error();
  }
  // Tells a peer how to answer a path. Without a path in the reply, the peer's address decides:
  // maker_ gets the proxy path, and another peer gets the Messages API path.
  void route(PeerProcess& peer, json reply) {
    reply["cmd"] = "route";
    if (!reply.contains("path")) reply["path"] = &peer == &maker_ ? "/v1/llm/ask" : "/v1/messages";
    peer.call(reply);
  }
};

// No route is set, so the peer's built-in reply is streamed. The key is trimmed before it goes
// into the header, while the knowledge base keeps its outer spaces on this road.
TEST_F(Ask, ProxyRoadStreamsTheReplyAndSendsTheArgumentsAsPassed) {
  auto args = proxy_args(" \ttok-1 \n");
  args.knowledge_base = "  notes ";
  std::string result;
  const std::string err = stderr_of([&] { result = ask(args); });
  EXPECT_EQ(result, "ok");
  EXPECT_THAT(recorder_->take(), ElementsAre(chunk("Hello"), chunk(" there."), kEndMarker));

  const auto reqs = requests(maker_);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["target"], "/v1/llm/ask");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  // ordered_json keeps the keys in the order they were sent; a sorting parser would make the check
  // of the order below pass for any order.
  const auto body = nlohmann::ordered_json::parse(reqs[0]["body"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("context", "knowledgeBase", "question", "request_id", "systemPrompt", "taskType"));
  EXPECT_EQ(body["knowledgeBase"], "  notes ");
  EXPECT_EQ(body["context"], "We talked about retrieval.");
  // With no request_id passed, the command makes one: a version 4 UUID, hence the fixed 4 and the
  // 8, 9, a or b that opens the fourth group.
  EXPECT_THAT(body["request_id"].get<std::string>(),
              testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_THAT(err,
              HasSubstr("[Orvane] Calling proxy — url=" + maker_.url("https") + "/v1/llm/ask, task_type=answer\n"));
  EXPECT_THAT(err, Not(HasSubstr("tok-1")));
  EXPECT_TRUE(requests(messages_).empty());
}

// The base is joined to the path without tidying: a base ending in "/" plus "/v1/llm/ask" gives
// "//v1/llm/ask". An empty request_id counts as given and is sent as "", so only an unset one is
// replaced by a new UUID.
TEST_F(Ask, ProxyRequestIdAndBaseAreUsedAsGiven) {
  route(maker_, {{"path", "//v1/llm/ask"}, {"events", {kStop}}});
  auto args = proxy_args();
  args.request_id = "";
  args.proxy_url = maker_.url("https", "/");
  EXPECT_EQ(ask(args), "ok");
  args.request_id = "req-7";
  EXPECT_EQ(ask(args), "ok");
  const auto reqs = requests(maker_);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["target"], "//v1/llm/ask");
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>())["request_id"], "");
  EXPECT_EQ(json::parse(reqs[1]["body"].get<std::string>())["request_id"], "req-7");
}

// The own key case uses U+3000, the ideographic space, so blankness is not limited to ASCII
// whitespace. This refusal emits the error event alone, without the end marker that other proxy
// failures add.
TEST_F(Ask, BlankKeyIsRefusedWithoutARequestOnBothRoads) {
  for (const bool proxy : {true, false}) {
    SCOPED_TRACE(proxy ? "proxy" : "own key");
    EXPECT_EQ(ask(proxy ? proxy_args(" \n \t\n") : own_key_args("\u3000 \n")), "API key / auth token is empty");
    EXPECT_THAT(recorder_->take(), ElementsAre(error_event("API key / auth token is empty")));
  }
  EXPECT_TRUE(requests(maker_).empty());
  EXPECT_TRUE(requests(messages_).empty());
}

// Each failure is reported twice, as the command's result and as an error event followed by the
// end marker. For 401 and 429 the body is replaced by a fixed message; other statuses quote it. In
// the 400 case the body comes in two pieces, "bad" and " request", and must be joined before it is
// quoted.
TEST_F(Ask, ProxyFailures) {
  const std::string refused = "https://127.0.0.1:" + std::to_string(refusing_port());
  struct Case {
    const char* name;
    json reply;  // for the maker's service; null: the base is a port nobody listens on
    std::string message;
  } cases[] = {
      {"401", {{"status", 401}, {"body", "expired"}}, "Session expired. Please log in again."},
      {"429",
       {{"status", 429}, {"body", "quota"}},
       "Usage quota exceeded. Please try again later or switch to BYOK mode."},
      {"other status",
       {{"status", 502}, {"body", "bad gateway"}, {"content_type", "text/plain"}},
       "Proxy error 502: bad gateway"},
      {"other status with an event stream",
       {{"status", 400}, {"events", {"bad", " request"}}},
       "Proxy error 400: bad request"},
      {"no response head in time", {{"hang", true}}, "Proxy request failed: read response head: timed out"},
      {"connection refused", nullptr,
       "Proxy request failed: connect to 127.0.0.1:" + refused.substr(refused.rfind(':') + 1) + ": Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = proxy_args();
    // The refused case needs no route, since its request never gets as far as maker_. Its expected
    // message takes the port from the text after the last colon of the base.
    if (c.reply.is_null())
      args.proxy_url = refused;
    else
      route(maker_, c.reply);
    EXPECT_EQ(ask(args), c.message);
    EXPECT_THAT(recorder_->take(), ElementsAre(error_event(c.message), kEndMarker));
  }
}

// Once a 200 head has arrived the command returns "ok" whatever happens to the stream, so a
// failure is visible only in the events. The end marker closes every list here, after errors as
// well.
TEST_F(Ask, StreamOutcomes) {
  // Twenty characters end inside the JSON, before any line break, so this event is never complete.
  // It must yield no chunk, whether the stream is cut after it or simply ends.
  const std::string half = delta("lost").substr(0, 20);
  struct Case {
    const char* name;
    json reply;
    // In the split case, "one" is joined from two frames and "two" is taken from the rest of the
    // second. The stop written as "data:" without a space is passed over, which is why "three"
    // still arrives. The 20 ms delay keeps the frames apart on the wire.
    std::vector<std::string> events;
  } cases[] = {
      {"stalled after the head",
       {{"events", {delta("never")}}, {"stall_after", 0}},
       {error_event("Stream read error: read response body: timed out"), kEndMarker}},
      {"stalled midway",
       {{"events", {delta("Hel"), delta("lo")}}, {"stall_after", 1}},
       {chunk("Hel"), error_event("Stream read error: read response body: timed out"), kEndMarker}},
      {"cut midway without the closing chunk",
       {{"events", {delta("Hel"), half, "never"}}, {"cut_after", 2}},
       {chunk("Hel"), error_event("Stream read error: read response body: stream truncated"), kEndMarker}},
      {"an error event",
       {{"events",
         {delta("a"), "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n", delta("b")}}},
       {chunk("a"), error_event(R"(Claude stream error: {"type":"error","error":{"type":"overloaded_error"}})"),
        kEndMarker}},
      {"events after message_stop", {{"events", {delta("a"), kStop, delta("b"), kStop}}}, {chunk("a"), kEndMarker}},
      {"a body that ends without an end event",
       {{"events", {delta("a"), ": comment\n\n", half}}},
       {chunk("a"), kEndMarker}},
      {"[DONE]", {{"events", {delta("a"), "data: [DONE]\n\n", delta("b")}}}, {chunk("a"), kEndMarker}},
      {"an event split across frames, two in one frame, a line without the space, a non-text delta",
       {{"events",
         {delta("one").substr(0, 25), delta("one").substr(25) + delta("two"), "data:{\"type\":\"message_stop\"}\n\n",
          "data: "
          "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"x\"}}\n\n",
          delta("three")}},
        {"event_delay_ms", 20}},
       {chunk("one"), chunk("two"), chunk("three"), kEndMarker}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route(maker_, c.reply);
    EXPECT_EQ(ask(proxy_args()), "ok");
    EXPECT_EQ(recorder_->take(), c.events);
  }
}

// On this road the knowledge base is trimmed too: "\nTerms.\n" ends the system prompt as "Terms.".
// The translate task type decides the wording around the segment and the closing task line.
TEST_F(Ask, OwnKeyRoadBuildsTheRequestAndStreams) {
  auto args = own_key_args(" sk-user-1\n");
  args.task_type = "translate";
  args.knowledge_base = "\nTerms.\n";
  std::string result;
  const std::string err = stderr_of([&] { result = ask(args); });
  EXPECT_EQ(result, "ok");
  EXPECT_THAT(recorder_->take(), ElementsAre(chunk("Hello"), chunk(" from"), chunk(" the model."), kEndMarker));

  const auto reqs = requests(messages_);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/v1/messages");
  EXPECT_EQ(reqs[0]["headers"]["x-api-key"], "sk-user-1");
  EXPECT_EQ(reqs[0]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
  // Written as it stands in the JSON body, so \\n is a two-character escape. The lengths logged
  // further down, 205 and 188, count the unescaped text, where each line break is one character.
  const std::string system =
      "You help.\\n\\n--- USER KNOWLEDGE BASE ---\\nThe user has provided the following domain-specific background. "
      "Use this to give more accurate, relevant answers. Prioritize this information when it applies:\\n\\nTerms.";
  const std::string user =
      "Recent transcript (English speaker):\\n<<<\\nWe talked about retrieval.\\n>>>\\n\\nLatest segment to "
      "translate:\\n<<<\\nWhat is RAG?\\n>>>\\n\\nTask: Translate, summarize, and extract key terms per the rules.";
  // Compared as one string, so the order of the fields and the absence of others are part of the
  // check.
  EXPECT_EQ(reqs[0]["body"], R"({"model":"claude-sonnet-4-6","max_tokens":512,"stream":true,"system":")" + system +
                                 R"(","messages":[{"role":"user","content":")" + user + R"("}]})");
  EXPECT_THAT(err, HasSubstr("[Orvane] Calling Claude API (BYOK) — model=claude-sonnet-4-6, user_content_len=188, "
                             "system_len=205\n"));
  EXPECT_THAT(err, Not(HasSubstr("sk-user-1")));
  EXPECT_TRUE(requests(maker_).empty());
}

// A retry needs both a fitting status and a telling word in the body, matched without regard to
// case: 404 with "MODEL is retired" retries, 400 with "max_tokens: too large" and 500 with "Not
// Found" do not. An HTTP error that ends the call becomes the result and a lone error event; a
// missing response gives "ok", with an error event and the end marker.
TEST_F(Ask, ModelFallback) {
  const std::string sonnet = "claude-sonnet-4-6";
  const std::string haiku = "claude-haiku-4-5-20251001";
  const std::vector<std::string> streamed{chunk("Hello"), chunk(" from"), chunk(" the model."), kEndMarker};
  struct Case {
    const char* name;
    std::vector<json> routes;  // in order; a route marked "once" serves one request
    std::string result;
    std::vector<std::string> events;
    std::vector<std::string> models;
  } cases[] = {
      {"404 naming the model in capitals",
       {{{"once", true}, {"status", 404}, {"body", "MODEL is retired"}}},
       "ok",
       streamed,
       {sonnet, haiku}},
      {"400 without any of the words",
       {{{"once", true}, {"status", 400}, {"body", "max_tokens: too large"}}},
       "Claude API 400: max_tokens: too large",
       {error_event("Claude API 400: max_tokens: too large")},
       {sonnet}},
      {"500 saying not found",
       {{{"once", true}, {"status", 500}, {"body", "Not Found"}}},
       "Claude API 500: Not Found",
       {error_event("Claude API 500: Not Found")},
       {sonnet}},
      {"the fallback fails too",
       {{{"status", 404}, {"body", "model not found"}}},
       "Claude API error (both models failed): model not found",
       {error_event("Claude API error (both models failed): model not found")},
       {sonnet, haiku}},
      {"the fallback gets no response",
       {{{"once", true}, {"status", 400}, {"body", "unsupported"}}, {{"hang", true}}},
       "ok",
       {error_event("Request failed: read response head: timed out"), kEndMarker},
       {sonnet, haiku}},
      {"the first attempt gets no response",
       {{{"hang", true}}},
       "ok",
       {error_event("Request failed: read response head: timed out"), kEndMarker},
       {sonnet}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case, so that no route or recorded request is carried over. After a
    // "once" route is used up, the built-in reply serves the retry.
    PeerProcess messages("messages", &test_ca());
    auto e = net::endpoints();
    e.anthropic_url = messages.url("https");
    net::set_endpoints(e);
    for (const auto& r : c.routes) {
      auto cmd = r;
      cmd["cmd"] = "route";
      cmd["path"] = "/v1/messages";
      messages.call(cmd);
    }
    std::string result;
    const std::string err = stderr_of([&] { result = ask(own_key_args()); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(recorder_->take(), c.events);
    std::vector<std::string> models;
    // A request left hanging is recorded as well, so this lists each attempt in order, answered or
    // not.
    for (const auto& r : requests(messages)) models.push_back(json::parse(r["body"].get<std::string>())["model"]);
    EXPECT_EQ(models, c.models);
    const bool retried = c.models.size() == 2;
    // The log line must appear exactly when a second model was tried, and it names the status of
    // the first attempt. A hanging first route has no status, so 0 fills the text that must then
    // be absent.
    EXPECT_EQ(err.find("[Orvane] Primary model claude-sonnet-4-6 unavailable (" +
                       std::to_string(c.routes[0].value("status", 0)) +
                       "), retrying with fallback claude-haiku-4-5-20251001\n") != std::string::npos,
              retried);
  }
}

// Trimming removes only outer whitespace, so these inner line breaks reach the header check, which
// fails before anything is sent. The own key road reports that as "ok" plus an error event, the
// proxy road as an error result too.
TEST_F(Ask, AKeyWithALineBreakNeverReachesThePeer) {
  EXPECT_EQ(ask(own_key_args("sk-1\r\nx-injected: 1")), "ok");
  EXPECT_THAT(recorder_->take(), ElementsAre(error_event("Request failed: invalid header \"x-api-key\""), kEndMarker));
  EXPECT_EQ(ask(proxy_args("tok\nx-injected: 1")), "Proxy request failed: invalid header \"Authorization\"");
  EXPECT_THAT(recorder_->take(),
              ElementsAre(error_event("Proxy request failed: invalid header \"Authorization\""), kEndMarker));
  EXPECT_TRUE(requests(messages_).empty());
  EXPECT_TRUE(requests(maker_).empty());
}

}  // namespace
