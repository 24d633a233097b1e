/*
 * Exercises the shell's event plugin with two windows, "a" and "b", on the headless backend. Pages
 * listen, unlisten and emit through call(), and each delivery shows up as a script string recorded
 * by the receiving page's web view. received() runs the backend's pending tasks and then takes
 * those strings, so each look covers what came since the one before. Native code joins in through
 * the app handle, and a final test runs the backend's loop itself to check the order of posted
 * tasks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "fixture.hpp"
#include "shell/headless/backend.hpp"
#include "shell/shell.hpp"

namespace {

using oj = nlohmann::ordered_json;
using testing::ElementsAre;

using shelltest::window;

// Two windows' pages on a headless shell; what each page's listeners received is read from its web view.
class PageEvents : public testing::Test {
 protected:
  PageEvents() : shell_(shell::Builder{}, context(), backend_, {std::filesystem::temp_directory_path()}) {
    EXPECT_TRUE(shell_.start().ok());
    EXPECT_TRUE(shell_.open_window(window("b")).ok());
  }

  // Window "a" is granted these four operations of the event plugin and no others, which the
  // refusal of `event.nothing` further down relies on.
  static shell::Context context() {
    return shelltest::context("a",
                              {{"event", "listen"}, {"event", "unlisten"}, {"event", "emit"}, {"event", "emit_to"}});
  }

  // The callback writes to a local variable, so the plugin has to answer before call_plugin
  // returns; the expectation checks that it did.
  shell::PluginResult call(std::string_view label, std::string_view op, const oj& args) {
    std::optional<shell::PluginResult> answer;
    shell_.call_plugin(label, "event", op, args, [&](shell::PluginResult r) { answer = std::move(r); });
    EXPECT_TRUE(answer.has_value()) << "answered later";
    return answer ? std::move(*answer) : util::err("no answer");
  }

  // The scripts the page in `label` was given since the last look, after the main thread ran.
  std::vector<std::string> received(std::string_view label) {
    backend_.run_pending();
    auto w = shell_.app().get_window(label);
    // A label without a window gives an empty list. The cast is to a reference, so a web view of
    // another type would throw.
    return w ? dynamic_cast<shell::headless::WebView&>(*w->web_view()).take_scripts() : std::vector<std::string>{};
  }

  // Declared before the shell, which is built on it, and so destroyed after it.
  shell::headless::Backend backend_;
  shell::Shell shell_;
};

TEST_F(PageEvents, EmitReachesEveryListeningPageAndEmitToOnlyItsTarget) {
  // Listener ids are counted across windows, not per page: the three calls get 1, 2 and 3. The
  // scripts below carry these ids, so "b" is called with 2 for "x" and with 3 for "y".
  EXPECT_EQ(*call("a", "listen", {{"event", "x"}}), oj(1));
  EXPECT_EQ(*call("b", "listen", {{"event", "x"}}), oj(2));
  EXPECT_EQ(*call("b", "listen", {{"event", "y"}}), oj(3));

  ASSERT_TRUE(call("a", "emit", {{"event", "x"}, {"payload", {{"z", 1}, {"a", 2}}}}).ok());
  // The payload keeps the order in which its keys were written, "z" before "a", because
  // ordered_json does not sort them.
  EXPECT_THAT(received("a"), ElementsAre(R"(window.__ORVANE__.event(1,{"event":"x","payload":{"z":1,"a":2}}))"));
  EXPECT_THAT(received("b"), ElementsAre(R"(window.__ORVANE__.event(2,{"event":"x","payload":{"z":1,"a":2}}))"));

  ASSERT_TRUE(call("a", "emit_to", {{"target", "b"}, {"event", "x"}}).ok());
  EXPECT_THAT(received("a"), ElementsAre());
  // An emit without a payload is delivered with null.
  EXPECT_THAT(received("b"), ElementsAre(R"(window.__ORVANE__.event(2,{"event":"x","payload":null}))"));

  // Native code emits to every page, like a page does.
  ASSERT_TRUE(shell_.app().emit("y", "native").ok());
  EXPECT_THAT(received("a"), ElementsAre());
  EXPECT_THAT(received("b"), ElementsAre(R"(window.__ORVANE__.event(3,{"event":"y","payload":"native"}))"));
}

TEST_F(PageEvents, UnlistenStopsDeliveryOfThatListenerOnly) {
  // One page may listen to the same event twice; each call gets its own id, so one listener can be
  // removed while the other stays.
  const auto first = call("a", "listen", {{"event", "x"}})->get<std::uint64_t>();
  const auto second = call("a", "listen", {{"event", "x"}})->get<std::uint64_t>();
  const auto other = call("b", "listen", {{"event", "x"}})->get<std::uint64_t>();
  ASSERT_TRUE(call("a", "unlisten", {{"id", first}}).ok());
  // A page cannot take away another page's listener.
  ASSERT_TRUE(call("a", "unlisten", {{"id", other}}).ok());
  ASSERT_TRUE(call("a", "emit", {{"event", "x"}}).ok());
  EXPECT_THAT(received("a"),
              ElementsAre(fmt::format(R"(window.__ORVANE__.event({},{{"event":"x","payload":null}}))", second)));
  // Removing the listener of "b" from page "a" was answered with success but had no effect, so "b"
  // still gets its event.
  EXPECT_EQ(received("b").size(), 1u);
}

TEST_F(PageEvents, NativeListenersAreToldTheTarget) {
  std::vector<std::string> seen;
  // The target is empty for a plain emit, recorded here as "*", and holds the label for emit_to.
  auto id = shell_.app().app().add_listener([&](std::string_view e, const oj&, std::optional<std::string_view> target) {
    seen.push_back(std::string(e) + "@" + std::string(target.value_or("*")));
  });
  ASSERT_TRUE(call("a", "emit", {{"event", "e"}}).ok());
  ASSERT_TRUE(call("a", "emit_to", {{"target", "b"}, {"event", "t"}}).ok());
  ASSERT_TRUE(call("a", "emit_to", {{"target", "nobody"}, {"event", "u"}}).ok());
  // The event for "nobody" is missing: the call succeeds, but with no window of that label the
  // native listener is not told. The list is complete without running pending tasks, so native
  // listeners are called during the emit.
  EXPECT_THAT(seen, ElementsAre("e@*", "t@b"));
  // The listener refers to seen, so it is removed before that vector goes away.
  shell_.app().app().remove_listener(id);
}

TEST_F(PageEvents, ADestroyedWindowsListenersDoNotPassToTheNextWindowOfItsLabel) {
  ASSERT_TRUE(call("b", "listen", {{"event", "x"}}).ok());
  // The new window has the same label, but the registration belonged to the destroyed one and
  // ended with it.
  ASSERT_TRUE(shell_.app().get_window("b")->destroy().ok());
  ASSERT_TRUE(shell_.open_window(window("b")).ok());
  ASSERT_TRUE(call("a", "emit", {{"event", "x"}}).ok());
  EXPECT_THAT(received("b"), ElementsAre());
}

TEST_F(PageEvents, AHeadlessPageRecordsTheNewestScriptsWithinItsBoundAndCountsTheRest) {
  using View = shell::headless::WebView;
  ASSERT_TRUE(call("a", "listen", {{"event", "x"}}).ok());
  auto& view = dynamic_cast<View&>(*shell_.app().get_window("a")->web_view());
  // Builds the expected script for listener 1, the first id given out in this test. Going through
  // dump() puts quotes around a string payload and leaves a number bare.
  const auto script = [](auto payload) {
    return fmt::format(R"(window.__ORVANE__.event(1,{{"event":"x","payload":{}}}))", oj(payload).dump());
  };

  const std::size_t extra = 5;
  // The payloads are 0 to kMaxScripts + 4. The five oldest, 0 to 4, are pushed out, so the first
  // one kept is 5, which equals extra.
  for (std::size_t i = 0; i < View::kMaxScripts + extra; ++i) ASSERT_TRUE(shell_.app().emit("x", i).ok());
  auto kept = received("a");
  ASSERT_EQ(kept.size(), View::kMaxScripts);
  EXPECT_EQ(kept.front(), script(extra));
  EXPECT_EQ(kept.back(), script(View::kMaxScripts + extra - 1));
  EXPECT_EQ(view.dropped_scripts(), extra);

  // Past the byte bound too only the newest stay.
  const std::string half(View::kMaxScriptBytes / 2, 'h');
  // Each script is half the byte bound plus the text around the payload, so two together exceed
  // it. Of the three, the first two are dropped and the count goes from 5 to 7.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(shell_.app().emit("x", half).ok());
  kept = received("a");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], script(half));
  EXPECT_EQ(view.dropped_scripts(), extra + 2);

  // What was taken is gone from the record and counts for nothing.
  ASSERT_TRUE(shell_.app().emit("x", half).ok());
  EXPECT_EQ(received("a").size(), 1u);
  EXPECT_EQ(view.dropped_scripts(), extra + 2);
}

TEST_F(PageEvents, TypedArgumentsAreCheckedBeforeTheOperationRuns) {
  struct Case {
    const char* op;
    oj args;
    const char* error;
  };
  // Covers a missing argument, a wrong type and a negative id, which is a number but not a whole
  // number in the accepted sense. The last case is stopped by the capability check.
  const Case cases[] = {
      {"listen", oj::object(), "plugin operation `event.listen` refused argument `event`: missing required argument"},
      {"listen",
       {{"event", 7}},
       "plugin operation `event.listen` refused argument `event`: expected a string, got number"},
      {"unlisten",
       {{"id", -1}},
       "plugin operation `event.unlisten` refused argument `id`: expected a whole number, got number"},
      {"emit_to",
       {{"event", "x"}},
       "plugin operation `event.emit_to` refused argument `target`: missing required argument"},
      {"nothing", oj::object(), "plugin operation `event.nothing` is not allowed: no capability grants it"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto r = call("a", c.op, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // The operation is granted and its arguments are valid; the call fails because its calling
  // window does not exist.
  auto r = call("nowhere", "emit", {{"event", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no window labelled `nowhere`");
}

}  // namespace

// The stdio front end answers a page's call on the loop and then reads the next request on another
// thread: a task the answer's caller posted must not be overtaken by one posted after it from elsewhere.
TEST(HeadlessLoop, TasksRunInTheOrderTheyWerePostedWhicheverThreadPostedThem) {
  shell::headless::Backend backend;
  std::vector<std::string> order;
  ASSERT_TRUE(backend
                  .run([&] {
                    backend.post([&] { order.push_back("from the loop"); });
                    // The join makes sure that this post is made after the first and before the
                    // stop below.
                    std::thread([&] { backend.post([&] { order.push_back("from another thread"); }); }).join();
                    // Stopping is itself a posted task, queued last, so both entries are recorded
                    // before the loop ends.
                    backend.post([&] { backend.stop(); });
                  })
                  .ok());
  EXPECT_THAT(order, ElementsAre("from the loop", "from another thread"));
}
