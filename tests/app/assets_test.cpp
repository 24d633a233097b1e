/*
 * Tests how packed assets are served: which file a path leads to, how keys are looked up, which
 * content security policy a page gets, and what a broken stream or an empty table does. Most tests
 * go through the application's own table and policy, by way of table() and csp(). Nonces differ
 * from response to response, so a helper takes them out of a policy before it is compared word for
 * word, and script hashes are computed here from the script text. The tests share no changing
 * state and can run in any order.
 */
#include <openssl/sha.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/assets.hpp"
#include "config/context.hpp"
#include "shell/serve.hpp"
#include "util/base64.hpp"

namespace {

using testing::ElementsAre;

const shell::AssetTable& table() { return config::asset_table(); }
std::string csp() { return config::build_context()->csp; }

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string header(const shell::AssetResponse& r, std::string_view name) {
  // Names are compared exactly, case included, and the first match wins.
  for (auto& [n, v] : r.headers)
    if (n == name) return v;
  return "(none)";
}

// A policy with each nonce source written as 'nonce-N', and the nonces taken out, in order.
std::pair<std::string, std::vector<std::string>> without_nonces(std::string policy) {
  std::vector<std::string> nonces;
  // The marker "'nonce-" is 7 characters long and its replacement "'nonce-N'" is 9, so the search
  // goes on just past the replacement. Starting again at `at` would find the same one for ever.
  for (std::size_t at = policy.find("'nonce-"); at != std::string::npos; at = policy.find("'nonce-", at + 9)) {
    const auto end = policy.find('\'', at + 7);
    // For "'nonce-ab'" at position 0 the closing quote is at 9, so the nonce is the 2 characters
    // from 7 on.
    nonces.push_back(policy.substr(at + 7, end - at - 7));
    policy.replace(at, end - at + 1, "'nonce-N'");
  }
  return {policy, nonces};
}

bool is_nonce(const std::string& n) {
  // 32 lower-case hexadecimal digits, which makes 128 bits.
  return n.size() == 32 && n.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The CSP source of a script, computed here rather than taken from the packer.
std::string sha256_source(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  return "'sha256-" + util::base64_encode(std::span<const std::uint8_t>(digest, sizeof digest)) + "'";
}

TEST(Assets, PathsResolveToTheirFileOrTheApplicationPage) {
  struct Case {
    const char* path;
    const char* served;
    const char* type;
  };
  // An unknown path is answered with the application page and status 200, not with 404. Escapes
  // are decoded before the lookup ("%70" is "p", "%2e" is "."), and the query and fragment play no
  // part in it. "%zz" is not an escape, so it stays as text and matches nothing.
  const Case cases[] = {
      {"/pip", "/pip.html", "text/html"},
      {"/pip.html", "/pip.html", "text/html"},
      {"/vt-hud", "/vt-hud.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/no/such/page", "/index.html", "text/html"},
      {"/assets", "/index.html", "text/html"},
      {"/pip.js", "/pip.js", "text/javascript"},
      {"/favicon-glass.png", "/favicon-glass.png", "image/png"},
      {"/logo-mark.svg", "/logo-mark.svg", "image/svg+xml"},
      {"/%70ip.html", "/pip.html", "text/html"},
      {"/pip%2ehtml", "/pip.html", "text/html"},
      {"/pip.html?from=menu#top", "/pip.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
      // What decodes to "..", a NUL or a backslash is only an unknown key.
      {"/%2e%2e", "/index.html", "text/html"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {"/..%2fpip.html", "/index.html", "text/html"},
      {"/pip.html%00", "/index.html", "text/html"},
      {"/%5cpip.html", "/index.html", "text/html"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = shell::serve_asset(table(), csp(), c.path);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, *table().get(c.served));
    EXPECT_EQ(header(r, "content-type"), c.type);
  }
}

TEST(Assets, TheTwoNamesOfTheApplicationPageShareOneStream) {
  auto* index = table().find("/index.html");
  auto* desktop = table().find("/index-desktop.html");
  ASSERT_TRUE(index && desktop);
  // The same offset shows that the page is stored once; the comparisons after it show that both
  // names really lead to it.
  EXPECT_EQ(index->offset, desktop->offset);
  EXPECT_EQ(*table().get("/index.html"), *table().get("/index-desktop.html"));
  EXPECT_EQ(shell::serve_asset(table(), csp(), "/index-desktop.html").body,
            shell::serve_asset(table(), csp(), "/").body);
}

TEST(Assets, EveryKeyIsFoundAndNothingElse) {
  for (auto& e : table().entries) {
    SCOPED_TRACE(e.key);
    // Compares addresses, so finding another entry with the same content would fail.
    EXPECT_EQ(table().find(e.key), &e);
    EXPECT_TRUE(table().get(e.key));
    // One character more, or the leading slash gone, must miss. A lookup that trusted the hash
    // without comparing the key would hand back whichever entry sits in that slot.
    EXPECT_EQ(table().find(std::string(e.key) + "x"), nullptr);
    EXPECT_EQ(table().find(std::string(e.key).substr(1)), nullptr);
  }
  EXPECT_EQ(table().find(""), nullptr);
}

TEST(Assets, TheApplicationPagesPolicyCarriesItsInlineScriptAndTheInjectedScripts) {
  auto r = shell::serve_asset(table(), csp(), "/");
  const std::string html = text(r.body);
  // Finds the first script tag without attributes, the inline one; "<script>" is 8 characters
  // long. A CSP hash covers the exact text between the tags, white space included, so nothing is
  // trimmed.
  const auto open = html.find("<script>");
  const auto close = html.find("</script>", open);
  ASSERT_NE(open, std::string::npos);
  const std::string inline_script = html.substr(open + 8, close - open - 8);

  // The order is part of what is tested: the injected scripts as they stand in the table, then the
  // page's own script, then the nonce.
  std::string expected_scripts = "script-src 'self' 'unsafe-eval'";
  ASSERT_EQ(table().injected.size(), 2u);
  for (auto& s : table().injected) {
    EXPECT_EQ(s.hash, sha256_source(s.source));
    // "'sha256-" is 8 characters, the base64 of a 32-byte digest 44 and the closing quote 1, which
    // makes 53.
    EXPECT_EQ(s.hash.size(), 53u);
    expected_scripts += " " + sha256_source(s.source);
  }
  expected_scripts += " " + sha256_source(inline_script);
  const auto [policy, nonces] = without_nonces(header(r, "content-security-policy"));
  // A nonce in "style-src" would switch its 'unsafe-inline' off: the scripts get one, the styles none.
  EXPECT_EQ(policy, "default-src 'self' blob: data: media:; " + expected_scripts +
                        " 'nonce-N'; connect-src 'self' https: wss:; img-src 'self' data: blob: https:; "
                        "style-src 'self' 'unsafe-inline';");
  ASSERT_EQ(nonces.size(), 1u);
  EXPECT_TRUE(is_nonce(nonces[0])) << nonces[0];

  // Every response has nonces of its own.
  const auto [again, fresh] =
      without_nonces(header(shell::serve_asset(table(), csp(), "/index.html"), "content-security-policy"));
  EXPECT_EQ(again, policy);
  EXPECT_NE(fresh, nonces);
}

TEST(Assets, TheHeadsUpPageHasNoHashOfItsOwnAndOtherFilesNoPolicy) {
  auto* hud = table().find("/vt-hud.html");
  ASSERT_TRUE(hud);
  // With no inline script of its own, the page's list of hashes comes down to those of the
  // injected scripts.
  EXPECT_EQ(hud->hash_count, 0u);
  std::vector<std::string_view> global;
  for (auto& s : table().injected) global.push_back(s.hash);
  EXPECT_EQ(table().hashes(*hud), global);
  auto r = shell::serve_asset(table(), csp(), "/vt-hud.html");
  EXPECT_THAT(
      without_nonces(header(r, "content-security-policy")).first,
      testing::HasSubstr(fmt::format("script-src 'self' 'unsafe-eval' {} {} 'nonce-N';", global[0], global[1])));
  // The page loads its script from a file of the application, which 'self' covers, so it needs no
  // hash. The script file itself is served without a policy.
  EXPECT_THAT(text(r.body), testing::HasSubstr(R"(<script type="module" src="/vt-hud.js"></script>)"));
  EXPECT_EQ(header(shell::serve_asset(table(), csp(), "/vt-hud.js"), "content-security-policy"), "(none)");
}

// A hand-made table whose application page is fine and whose "/broken.html" stream is not Brotli.
TEST(Assets, AStreamThatDoesNotDecompressIsNoEntry) {
  static constexpr char kData[] =
      "\x8b\x00\x80hi\x03"
      "garbage";
  // Each entry gives a start and a length in kData and then an unpacked size: the page has bytes 0
  // to 5, which unpack to the 2 characters of "hi", and the broken entry the 7 bytes from 6 on.
  // The 13 passed to the table is their sum and leaves out the literal's closing NUL.
  static constexpr shell::AssetEntry kEntries[] = {
      {"/index.html", 0, 6, 2, 0, 0},
      {"/broken.html", 6, 7, 10, 0, 0},
  };
  // Eight slots, with -1 for an empty one. Masking with 7 picks a slot because 8 is a power of
  // two. The seed 0 used here must be the one given to the table below, or the keys would be
  // looked for in other slots.
  std::vector<std::int16_t> slots(8, -1);
  for (std::int16_t i = 0; i < 2; ++i) {
    auto& slot = slots[shell::asset_hash(kEntries[i].key, 0) & 7];
    ASSERT_EQ(slot, -1) << "the two keys share a slot with this seed";
    slot = i;
  }
  const shell::AssetTable t{kEntries, slots, 0, {reinterpret_cast<const std::uint8_t*>(kData), 13}, {}, {}};
  EXPECT_EQ(text(*t.get("/index.html")), "hi");
  EXPECT_FALSE(t.get("/broken.html"));
  // "/broken" leads to "/broken.html", which yields no content, so the request ends at the
  // application page like an unknown path.
  EXPECT_EQ(text(shell::serve_asset(t, "", "/broken").body), "hi");

  const shell::AssetTable empty{};
  // Without an application page there is nothing to fall back to; this is the one case here that
  // ends in 404.
  EXPECT_EQ(shell::serve_asset(empty, "", "/").status, 404u);
}

TEST(Assets, PolicySourcesJoinTheirDirectives) {
  const std::string_view script[] = {"'a'", "'b'"};
  const std::string_view style[] = {"'c'"};
  const auto both = [&](std::string_view csp) {
    return shell::extend_csp(shell::extend_csp(csp, "script-src", script), "style-src", style);
  };
  // New sources go to the end of their directive. A directive that is not there yet is added at
  // the end, and the policy keeps a closing semicolon only if it had one.
  EXPECT_EQ(both("default-src 'self'; script-src 'self'; style-src x;"),
            "default-src 'self'; script-src 'self' 'a' 'b'; style-src x 'c';");
  EXPECT_EQ(both("default-src 'self'"), "default-src 'self'; script-src 'a' 'b'; style-src 'c'");
  EXPECT_EQ(shell::extend_csp("default-src 'self';", "script-src", script), "default-src 'self'; script-src 'a' 'b';");
  // No sources means no directive: an empty "style-src" would forbid every style, where leaving it
  // out lets "default-src" decide.
  EXPECT_EQ(shell::extend_csp("default-src 'self';", "style-src", {}), "default-src 'self';");
  EXPECT_EQ(shell::extend_csp("", "style-src", style), "style-src 'c'");
}

TEST(Assets, PercentDecoding) {
  EXPECT_EQ(shell::percent_decode("/a%20b%2F%2e%2E"), "/a b/..");
  EXPECT_EQ(shell::percent_decode("%"), "%");
  EXPECT_EQ(shell::percent_decode("%4"), "%4");
  // A "%" that starts no valid escape stays as text and decoding goes on behind it, so the "%41"
  // that follows still becomes "A".
  EXPECT_EQ(shell::percent_decode("%g1%41"), "%g1A");
  // Built from a count and a character, because a string made from the literal "\0" would be
  // empty.
  EXPECT_EQ(shell::percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
