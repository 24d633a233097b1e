// Request bodies and the decisions about answers, without sockets.
#include "llm/requests.hpp"

#include <gtest/gtest.h>

namespace {

using namespace llm;

// The check for text must know Unicode white space as well as ASCII: the first knowledge base ends
// in U+3000, the ideographic space, and still counts as blank, so the prompt comes back without
// the block or its separator.
TEST(SystemPrompt, KnowledgeBaseBlockOnlyWhenItHoldsText) {
  EXPECT_EQ(build_system_prompt("Be brief.", " \n\t\u3000\n"), "Be brief.");
  EXPECT_EQ(build_system_prompt("Be brief.", ""), "Be brief.");
  // White space around the knowledge base is trimmed before it is appended, so neither the leading
  // newline and indent nor the trailing newline and space show in the result.
  EXPECT_EQ(build_system_prompt("Be brief.", "\n  Glossary: RAG = retrieval.\n "),
            "Be brief.\n\n--- USER KNOWLEDGE BASE ---\n"
            "The user has provided the following domain-specific background. Use this to give more accurate, "
            "relevant answers. Prioritize this information when it applies:\n\nGlossary: RAG = retrieval.");
}

TEST(UserMessage, TemplateByTaskType) {
  struct Case {
    const char* task_type;
    const char* expected;
  } cases[] = {
      {"generate_question",
       "Lecture/meeting transcript so far:\n<<<\nCTX\n>>>\n\nMost recent segment:\n<<<\nQ\n>>>\n\n"
       "Task: Generate one excellent question the student can ask right now."},
      {"translate",
       "Recent transcript (English speaker):\n<<<\nCTX\n>>>\n\nLatest segment to translate:\n<<<\nQ\n>>>\n\n"
       "Task: Translate, summarize, and extract key terms per the rules."},
      {"answer",
       "Context (most recent transcript):\n<<<\nCTX\n>>>\n\nQuestion or discussion point to respond "
       "to:\n<<<\nQ\n>>>\n\n"
       "Task: Generate the best possible response under the rules."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task_type);
    EXPECT_EQ(build_user_message(c.task_type, "CTX", "Q"), c.expected);
  }
  // The task type is matched by exact letter case, and a value that matches no template, here
  // "Translate" or the empty string, gets the answer template instead of an error.
  EXPECT_EQ(build_user_message("Translate", "CTX", "Q"), build_user_message("answer", "CTX", "Q"));
  EXPECT_EQ(build_user_message("", "CTX", "Q"), build_user_message("answer", "CTX", "Q"));
}

TEST(ClaudeRequestBody, MembersInOrderAlwaysPresent) {
  // Bodies are compared as strings, not as parsed JSON, so a change of member order fails here.
  // The quotes and the newline show that both texts are JSON-escaped.
  const auto ask = build_ask_request("sys \"quoted\"", "hi\n");
  EXPECT_EQ(to_body(ask), R"({"model":"claude-sonnet-4-6","max_tokens":512,"stream":true,"system":"sys \"quoted\"",)"
                          R"("messages":[{"role":"user","content":"hi\n"}]})");
  // The code goes in untrimmed after a fixed lead-in. The lead-in ends with two newlines and the
  // code starts with one, hence the three in a row.
  const auto digest = build_digest_request({"k", "\nfn main() {}\n\n", "Summarise.", std::nullopt, std::nullopt});
  EXPECT_EQ(
      to_body(digest),
      "{\"model\":\"claude-sonnet-4-6\",\"max_tokens\":4096,\"stream\":false,\"system\":\"Summarise.\","
      "\"messages\":[{\"role\":\"user\",\"content\":\"下面是仓库内容（多文件拼接）：\\n\\n\\nfn main() {}\\n\\n\"}]}");
  EXPECT_EQ(to_body(ClaudeRequest{}), R"({"model":"","max_tokens":0,"stream":false,"system":"","messages":[]})");
}

TEST(ProxyBodies, KeyOrderAndValuesAsPassed) {
  // The token and the service URL must stay out of the body. The id comes from the second
  // argument, as the optional last field is unset here, and the keys are in alphabetical order.
  const AskArgs ask{" token ", "S", "answer", "Q?", " ctx ", "", "https://svc", std::nullopt};
  EXPECT_EQ(proxy_ask_body(ask, "id-1"),
            R"({"context":" ctx ","knowledgeBase":"","question":"Q?","request_id":"id-1","systemPrompt":"S",)"
            R"("taskType":"answer"})");
  // An empty id is written as an empty string; the key is not dropped.
  EXPECT_EQ(proxy_ask_body(ask, ""),
            R"({"context":" ctx ","knowledgeBase":"","question":"Q?","request_id":"","systemPrompt":"S",)"
            R"("taskType":"answer"})");
  const DigestArgs digest{"t", " code\n", "P", "https://svc", "r"};
  EXPECT_EQ(proxy_digest_body(digest, "r"), R"({"code":" code\n","digestPrompt":"P","request_id":"r"})");
}

// Two conditions must hold together: the status is 400 or 404, and the body has telling words such
// as "model" or "not found" in any letter case. A 500 with "model not found" therefore fails, as
// does a 400 about max_tokens. The words need a plain space between them: "notfound" and a
// no-break space do not match.
TEST(Fallback, QualifyingAnswers) {
  struct Case {
    unsigned status;
    const char* body;
    bool fallback;
  } cases[] = {
      {404, R"({"error":{"message":"MODEL: claude-sonnet-4-6"}})", true},
      {400, "This Model is retired", true},
      {400, "resource NOT FOUND", true},
      {404, "not available in your region", true},
      {400, "Unsupported value", true},
      {400, "max_tokens too large", false},
      {404, "", false},
      {500, "model not found", false},
      {401, "model", false},
      {429, "not available", false},
      {400, "notfound", false},
      {400, "not\u00a0found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(qualifies_for_fallback(c.status, c.body), c.fallback);
  }
}

// For 401 and 429 the messages are fixed and the body "x" is dropped; the other statuses tried
// carry the number and the body. An empty body leaves the colon and space at the end.
TEST(ProxyErrors, MessagesByStatus) {
  EXPECT_EQ(proxy_ask_error(401, "x"), "Session expired. Please log in again.");
  EXPECT_EQ(proxy_ask_error(429, "x"), "Usage quota exceeded. Please try again later or switch to BYOK mode.");
  EXPECT_EQ(proxy_ask_error(503, "busy"), "Proxy error 503: busy");
  EXPECT_EQ(proxy_ask_error(302, ""), "Proxy error 302: ");
  EXPECT_EQ(proxy_digest_error(401, "x"), "Session expired. Please log in again.");
  EXPECT_EQ(proxy_digest_error(429, "x"), "Digest quota exceeded. Please try again later.");
  EXPECT_EQ(proxy_digest_error(500, "boom"), "Proxy digest error 500: boom");
}

}  // namespace
