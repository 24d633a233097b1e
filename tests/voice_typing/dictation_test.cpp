// The dictation record without microphones or sockets: who owns a dictation's capture and its end, whatever
// the order of starts, stops, watchdogs and clean-ups.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>

#include "event_recorder.hpp"
#include "net/runtime.hpp"
#include "voice_typing/dictation.hpp"
#include "voice_typing/warm_conn.hpp"

namespace {

using namespace std::chrono_literals;
namespace vt = voice_typing;
using Status = util::SendStatus;

class Record : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kConn = 900;

  void SetUp() override {
    recorder_.attach(*app_, [](std::string_view, const nlohmann::ordered_json& p) {
      return std::to_string(p["session_id"].get<std::uint64_t>()) + " " + p["state"].get<std::string>();
    });
  }
  void TearDown() override {
    vt::vt_warm_conn_slot().release(kConn);
    if (auto stopped = vt::dictation().stop(std::nullopt)) vt::dictation().end_queued(stopped->session_id);
  }

  // A warm connection whose commands the test reads.
  util::Receiver<vt::ConnCmd> warm(std::size_t capacity) {
    auto [tx, rx] = util::make_queue<vt::ConnCmd>(capacity);
    vt::vt_warm_conn_slot().claim(vt::WarmConn{"en", std::move(tx), kConn, 0});
    return std::move(rx);
  }
  std::uint64_t claim() {
    auto c = vt::dictation().claim(app_->handle());
    EXPECT_TRUE(c);
    return c ? c->session_id : 0;
  }
  vt::Dictation::Handover begin(std::uint64_t id) {
    auto tx = vt::vt_warm_conn_slot().sender_of(kConn);
    return vt::dictation().hand_over(app_->handle(), id, kConn, [&] { return tx->try_send(vt::Begin{id, nullptr}); });
  }
  std::vector<std::string> commands(util::Receiver<vt::ConnCmd>& rx) {
    std::vector<std::string> out;
    std::optional<vt::ConnCmd> c;
    while (rx.try_receive(c) == util::Receiver<vt::ConnCmd>::Poll::Item)
      out.push_back(std::holds_alternative<vt::Begin>(*c)
                        ? "Begin " + std::to_string(std::get<vt::Begin>(*c).session_id)
                    : std::holds_alternative<vt::Finalize>(*c) ? "Finalize"
                                                               : "Shutdown");
    return out;
  }
  // Completes once every dictation older than `id` has its end queued.
  static std::future<void> older_ends(std::uint64_t id) {
    return boost::asio::co_spawn(net::runtime(), vt::dictation().older_ends_queued(id), boost::asio::use_future);
  }
  static bool done(std::future<void>& f, std::chrono::milliseconds within = 0ms) {
    return f.wait_for(within) == std::future_status::ready;
  }
  std::vector<std::string> events() { return recorder_.events(); }

  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  testsupport::EventRecorder recorder_;
};

TEST_F(Record, AListeningDictationsStopQueuesItsFinalizeAtOnceAndReportsItsOwnId) {
  auto rx = warm(8);
  const auto a = claim();
  EXPECT_FALSE(vt::dictation().claim(app_->handle()));
  auto [audio_tx, audio_rx] = util::make_queue<vt::AudioChunk>(1);
  EXPECT_FALSE(vt::dictation().keep_capture(a, {std::nullopt, std::move(audio_tx)}));
  EXPECT_TRUE(begin(a).listening);

  auto stopped = vt::dictation().stop(std::nullopt);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->session_id, a);
  EXPECT_TRUE(stopped->listening);
  EXPECT_EQ(stopped->finalize, Status::Sent);
  // The capture is the stop's to release; the `Finalize` is queued already.
  EXPECT_TRUE(stopped->capture.audio_tx);
  EXPECT_FALSE(vt::VT_RUNNING);
  EXPECT_EQ(commands(rx), (std::vector<std::string>{"Begin " + std::to_string(a), "Finalize"}));

  const auto b = claim();
  auto ends = older_ends(b);
  EXPECT_TRUE(done(ends, 5s));
  EXPECT_EQ(events(), (std::vector<std::string>{std::to_string(a) + " starting", std::to_string(a) + " listening",
                                                std::to_string(b) + " starting"}));
}

TEST_F(Record, AFullQueueHoldsNewerDictationsBackUntilTheStopHasQueuedItsFinalize) {
  auto rx = warm(1);
  const auto a = claim();
  ASSERT_TRUE(begin(a).listening);
  auto stopped = vt::dictation().stop(std::nullopt);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->finalize, Status::Full);
  ASSERT_TRUE(stopped->connection);

  const auto b = claim();
  auto ends = older_ends(b);
  EXPECT_FALSE(done(ends));
  // Room appears; the stop queues its `Finalize` and says so.
  EXPECT_EQ(commands(rx).size(), 1u);
  EXPECT_EQ(stopped->connection->try_send(vt::Finalize{}), Status::Sent);
  vt::dictation().end_queued(a);
  EXPECT_TRUE(done(ends, 5s));
}

TEST_F(Record, ADictationStoppedBeforeItsHandOverLeavesItsEndToItsStart) {
  auto rx = warm(8);
  const auto a = claim();
  auto stopped = vt::dictation().stop(std::nullopt);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->listening);
  EXPECT_FALSE(stopped->finalize);
  // What the start makes afterwards is given back to it, and it is never reported listening.
  auto [audio_tx, audio_rx] = util::make_queue<vt::AudioChunk>(1);
  auto refused = vt::dictation().keep_capture(a, {std::nullopt, std::move(audio_tx)});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->audio_tx);
  EXPECT_EQ(begin(a).sent, Status::Sent);
  EXPECT_EQ(events(), std::vector<std::string>{std::to_string(a) + " starting"});

  // A press meanwhile waits for it, and for nothing newer.
  const auto b = claim();
  auto ends = older_ends(b);
  EXPECT_FALSE(done(ends));
  vt::dictation().end_queued(a);
  EXPECT_TRUE(done(ends, 5s));
  auto own = older_ends(b + 1);
  EXPECT_FALSE(done(own));
  vt::dictation().end_queued(b);
  EXPECT_TRUE(done(own, 5s));
  EXPECT_EQ(commands(rx), std::vector<std::string>{"Begin " + std::to_string(a)});
}

TEST_F(Record, ALateWatchdogOrCleanUpLeavesANewerDictationAlone) {
  struct Case {
    const char* name;
    bool (*late)(std::uint64_t older);
  } cases[] = {
      {"watchdog", [](std::uint64_t older) { return vt::dictation().stop(older).has_value(); }},
      {"clean-up", [](std::uint64_t older) { return vt::dictation().cleanup(older).has_value(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = claim();
    ASSERT_TRUE(vt::dictation().stop(a));
    vt::dictation().end_queued(a);
    auto b = vt::dictation().claim(app_->handle());
    ASSERT_TRUE(b);
    EXPECT_FALSE(c.late(a));
    EXPECT_TRUE(vt::VT_RUNNING);
    EXPECT_TRUE(*b->running);
    EXPECT_EQ(vt::dictation().capturing(), b->session_id);
    ASSERT_TRUE(c.late(b->session_id));
    EXPECT_FALSE(*b->running);
    vt::dictation().end_queued(b->session_id);
  }
}

}  // namespace
