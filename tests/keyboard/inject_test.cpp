// Injection of dictated text, the permission check and the settings panes on the simulated services.
#include "fixture.hpp"
#include "keyboard/inject.hpp"

namespace {

using platform::sim::PostedKey;
using platform::sim::SimPasteboard;
using Json = nlohmann::ordered_json;

// The UTF-8 bytes of U+FEFF, the zero-width no-break space, so one mark adds three bytes to a
// text's size.
const std::string kBom = "\xEF\xBB\xBF";
// Key code, down or up, and flags: Command (55) goes down, V (9) goes down and up with the Command
// flag set, then Command comes up. The comparison covers the order as well.
const std::vector<PostedKey> kCmdV{{55, true, 0}, {9, true, 0x100000}, {9, false, 0x100000}, {55, false, 0}};

class Inject : public KeyboardFixture {
 protected:
  // Hands back the raw result, so that tests can look at the error text as well as the value.
  shell::CommandResult inject(const std::string& text) { return call(keyboard::voice_typing_inject_text, {{"text", text}}); }
};

TEST_F(Inject, NothingLeftAfterTrailingZeroWidthSpacesIsSkipped) {
  sim_.accessibility->set_trusted(true);
  sim_.pasteboard->set_text("kept");
  // Stripping trailing marks leaves each of these empty. The command must then stop before it
  // touches the pasteboard or the keyboard, even though it has the permission.
  for (const std::string& text : {std::string(), kBom, kBom + kBom}) {
    SCOPED_TRACE(text.size());
    auto r = inject(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<Json>(*r).dump(), R"({"mode":"skipped","role":null})");
  }
  // Text placed with set_text does not count as a write, so "kept" does not appear here.
  EXPECT_TRUE(sim_.pasteboard->writes().empty());
  EXPECT_TRUE(sim_.keyboard_events->take_posted().empty());
}

TEST_F(Inject, TrustedTextIsPastedAndThePreviousTextComesBack) {
  sim_.accessibility->set_trusted(true);
  sim_.accessibility->set_focused_role("AXTextArea");
  struct Case {
    const char* name;
    std::string text;
    std::string pasted;
  } cases[] = {
      {"plain", "hello", "hello"},
      {"two trailing zero-width spaces", "hi" + kBom + kBom, "hi"},
      {"leading ones and white space stay", kBom + "hi \n", kBom + "hi \n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.pasteboard->set_text("abc");
    // The list of writes grows over the cases; remembering its length lets each case look at its
    // own writes only.
    const auto before = sim_.pasteboard->writes().size();
    auto r = inject(c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::get<Json>(*r).dump(), R"({"mode":"typed","role":"AXTextArea"})");
    auto writes = sim_.pasteboard->writes();
    // Two writes are expected, in this order: the text to paste, then the text that was there
    // before. For "hi" with two trailing marks they are "hi" and "abc".
    EXPECT_EQ(std::vector<std::string>(writes.begin() + static_cast<std::ptrdiff_t>(before), writes.end()),
              (std::vector<std::string>{c.pasted, "abc"}));
    EXPECT_EQ(sim_.pasteboard->contents().text, "abc");
    EXPECT_EQ(sim_.keyboard_events->take_posted(), kCmdV);
  }
}

TEST_F(Inject, WithoutAPreviousPlainTextTheDictatedTextStays) {
  sim_.accessibility->set_trusted(true);
  // An image cannot be put back as plain text, so no second write replaces the dictated one. No
  // focused role was set either, hence the null role in the answer.
  sim_.pasteboard->set_image();
  auto r = inject("dictated");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Json>(*r).dump(), R"({"mode":"typed","role":null})");
  EXPECT_EQ(sim_.pasteboard->contents().kind, SimPasteboard::Kind::Text);
  EXPECT_EQ(sim_.pasteboard->contents().text, "dictated");
}

// The permission is left at its default, which is not granted. The text then stays on the
// pasteboard for the user to paste, and "abc" is not put back.
TEST_F(Inject, UntrustedTextIsOnlyCopied) {
  sim_.pasteboard->set_text("abc");
  auto r = inject("hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Json>(*r).dump(), R"({"mode":"clipboard","role":null})");
  EXPECT_EQ(sim_.pasteboard->contents().text, "hello");
  EXPECT_TRUE(sim_.keyboard_events->take_posted().empty());
}

TEST_F(Inject, EachFailureHasItsMessageAndPostsNothing) {
  struct Case {
    const char* name;
    bool trusted;
    // Sets the fault, after "abc" is on the pasteboard and before the command runs.
    std::function<void(platform::sim::SimSystemServices&)> arrange;
    std::string message;
    // What the failure leaves behind; nullopt means that the pasteboard holds no text at all, as
    // after the failed write.
    std::optional<std::string> left_on_pasteboard;
  } cases[] = {
      {"pasteboard cannot be opened", true, [](auto& s) { s.pasteboard->set_open_error("locked"); }, "clipboard: locked",
       "abc"},
      {"untrusted, pasteboard cannot be opened", false, [](auto& s) { s.pasteboard->set_open_error("locked"); },
       "clipboard: locked", "abc"},
      {"text cannot be written", true, [](auto& s) { s.pasteboard->set_write_error("full"); }, "clipboard set: full",
       std::nullopt},
      {"no event source", true, [](auto& s) { s.keyboard_events->set_source_fails(true); }, "CGEventSource::new failed",
       "text"},
      {"Command down", true, [](auto& s) { s.keyboard_events->set_failing_events({{55, true}}); },
       "Cmd-down keyboard event failed", "text"},
      {"V down", true, [](auto& s) { s.keyboard_events->set_failing_events({{9, true}}); }, "V-down keyboard event failed",
       "text"},
      {"V up", true, [](auto& s) { s.keyboard_events->set_failing_events({{9, false}}); }, "V-up keyboard event failed",
       "text"},
      {"Command up", true, [](auto& s) { s.keyboard_events->set_failing_events({{55, false}}); },
       "Cmd-up keyboard event failed", "text"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault set for one row must not reach the next, so each row starts from new services,
    // installed before the command runs.
    platform::sim::SimSystemServices fresh;
    sim_ = fresh;
    ASSERT_TRUE(platform::install_system_services(sim_.services()));
    sim_.accessibility->set_trusted(c.trusted);
    sim_.pasteboard->set_text("abc");
    c.arrange(sim_);
    auto r = inject("text");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    // This holds even when the last event, Command up, cannot be made. All four events must
    // therefore exist before the first is posted; otherwise a failure midway could leave Command
    // held down.
    EXPECT_TRUE(sim_.keyboard_events->take_posted().empty());
    const auto left = sim_.pasteboard->contents();
    // Failures after the write leave "text" in place: the previous "abc" comes back only when the
    // paste has been posted.
    EXPECT_EQ(left.kind == SimPasteboard::Kind::Text ? std::optional(left.text) : std::nullopt, c.left_on_pasteboard);
  }
}

TEST_F(Inject, PermissionCheckPromptsOnlyWhenAskedAndUntrusted) {
  auto check = [&](bool prompt) {
    return value(keyboard::voice_typing_check_permission, {{"prompt", prompt}}).dump();
  };
  EXPECT_EQ(check(false), R"({"accessibility":false,"prompted":false})");
  EXPECT_EQ(sim_.accessibility->prompts(), 0u);
  sim_.accessibility->set_prompt_grants(true);
  // The answer tells the state before the prompt, so the call that brings up the prompt still says
  // false although the prompt grants the permission. The next call sees the grant and does not
  // prompt again.
  EXPECT_EQ(check(true), R"({"accessibility":false,"prompted":true})");
  EXPECT_EQ(sim_.accessibility->prompts(), 1u);
  EXPECT_EQ(check(true), R"({"accessibility":true,"prompted":false})");
  EXPECT_EQ(sim_.accessibility->prompts(), 1u);
}

TEST_F(Inject, SettingsPanesAreLookedUpByExactName) {
  struct Case {
    // Names are matched whole: a capital letter, a trailing space or an empty name is an error
    // that repeats the name as given.
    const char* pane;
    std::optional<std::string> url;
  } cases[] = {
      {"microphone", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
      {"input_monitoring", "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"},
      {"accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {"Accessibility", std::nullopt},
      {"accessibility ", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pane);
    const auto before = sim_.launcher->opened().size();
    auto r = call(keyboard::voice_typing_open_settings, {{"pane", c.pane}});
    if (!c.url) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::string("unknown pane: ") + c.pane);
      // An unknown name is refused before anything is launched.
      EXPECT_EQ(sim_.launcher->opened().size(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Each entry is the argument list of one launch, here just the address of the pane.
    EXPECT_EQ(sim_.launcher->opened().back(), std::vector<std::string>{*c.url});
  }
  sim_.launcher->set_failure("No such file or directory");
  auto r = call(keyboard::voice_typing_open_settings, {{"pane", "microphone"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open: No such file or directory");
}

}  // namespace
