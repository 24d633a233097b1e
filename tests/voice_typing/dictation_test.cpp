// The dictation record without microphones or sockets: who owns a dictation's capture and its end, whatever
// the order of starts, stops, watchdogs and clean-ups.
#include <gtest/gtest.h>

#include <filesystem>

#include "event_recorder.hpp"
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
    (void)vt::dictation().stop(std::nullopt);
  }

  // A warm connection whose commands the test reads.
  util::Receiver<vt::ConnCmd> warm(std::size_t capacity, std::uint64_t conn_id = kConn) {
    auto [tx, rx] = util::make_queue<vt::ConnCmd>(capacity);
    vt::vt_warm_conn_slot().claim(vt::WarmConn{"en", std::move(tx), conn_id, 0});
    return std::move(rx);
  }
  std::uint64_t claim() {
    auto c = vt::dictation().claim(app_->handle());
    EXPECT_TRUE(c);
    return c ? c->session_id : 0;
  }
  util::SendStatus begin(std::uint64_t id) {
    auto conn = vt::vt_warm_conn_slot().reusable("en");
    return vt::dictation().hand_over(app_->handle(), id, *conn, nullptr);
  }
  std::vector<std::string> commands(util::Receiver<vt::ConnCmd>& rx) {
    std::vector<std::string> out;
    std::optional<vt::ConnCmd> c;
    while (rx.try_receive(c) == util::Receiver<vt::ConnCmd>::Poll::Item)
      out.push_back(std::holds_alternative<vt::Begin>(*c)
                        ? "Begin " + std::to_string(std::get<vt::Begin>(*c).session_id)
                    : std::holds_alternative<vt::Finalize>(*c)
                        ? "Finalize " + std::to_string(std::get<vt::Finalize>(*c).session_id)
                                                               : "Shutdown");
    return out;
  }
  std::vector<std::string> events() { return recorder_.events(); }

  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  testsupport::EventRecorder recorder_;
};

TEST_F(Record, AListeningDictationsStopQueuesItsOwnFinalizeAtOnce) {
  auto rx = warm(8);
  const auto a = claim();
  EXPECT_FALSE(vt::dictation().claim(app_->handle()));
  auto [audio_tx, audio_rx] = util::make_queue<vt::AudioChunk>(1);
  EXPECT_FALSE(vt::dictation().keep_capture(a, {std::nullopt, std::move(audio_tx)}));
  EXPECT_EQ(begin(a), Status::Sent);

  auto stopped = vt::dictation().stop(std::nullopt);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->session_id, a);
  EXPECT_TRUE(stopped->listening);
  EXPECT_FALSE(stopped->in_transit);
  EXPECT_EQ(stopped->finalize, Status::Sent);
  // The capture is the stop's to release; the `Finalize` is queued already.
  EXPECT_TRUE(stopped->capture.audio_tx);
  EXPECT_FALSE(vt::VT_RUNNING);
  const auto id = [](std::uint64_t n) { return std::to_string(n); };
  EXPECT_EQ(commands(rx), (std::vector<std::string>{"Begin " + id(a), "Finalize " + id(a)}));

  const auto b = claim();
  EXPECT_EQ(events(), (std::vector<std::string>{id(a) + " starting", id(a) + " listening", id(b) + " starting"}));
}

// A connection that is behind (a full queue) refuses a press, which then opens a connection of its own, and
// a stop needs nothing more of it: the audio queue's closing ends the dictation there.
TEST_F(Record, AFullQueueRefusesThePressAndTheStopOwesNothingMore) {
  auto rx = warm(1);
  const auto a = claim();
  ASSERT_EQ(begin(a), Status::Sent);
  auto stopped = vt::dictation().stop(std::nullopt);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->finalize, Status::Full);
  const auto b = claim();
  EXPECT_EQ(begin(b), Status::Full);
  EXPECT_EQ(vt::dictation().capturing(), b);
}

// Stopped before its hand-over, a dictation's `Begin` and `Finalize` are queued in one step: a newer press
// never waits for it, and its end never reaches a newer dictation.
TEST_F(Record, ADictationStoppedBeforeItsHandOverIsQueuedWithItsFinalize) {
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
  const auto b = claim();
  EXPECT_EQ(begin(b), Status::Sent);
  EXPECT_EQ(begin(a), Status::Sent);
  const auto id = [](std::uint64_t n) { return std::to_string(n); };
  EXPECT_EQ(commands(rx), (std::vector<std::string>{"Begin " + id(b), "Begin " + id(a), "Finalize " + id(a)}));
  EXPECT_EQ(events(), (std::vector<std::string>{id(a) + " starting", id(b) + " starting", id(b) + " listening"}));
}

// A dictation whose connection was lost before anything of it was written is on its way to a new one: its
// stop owes nothing until it arrives there, and from then on its `Finalize` goes to the new connection.
TEST_F(Record, ADictationHandedOnIsStoppedOnItsNewConnection) {
  for (const bool arrives_first : {false, true}) {
    SCOPED_TRACE(arrives_first ? "stopped after it arrived" : "stopped on its way");
    auto lost = warm(8);
    const auto a = claim();
    ASSERT_EQ(begin(a), Status::Sent);
    vt::dictation().hand_on(kConn, [&] { return std::vector<std::uint64_t>{a}; });
    auto [tx, rx] = util::make_queue<vt::ConnCmd>(8);
    if (arrives_first) vt::dictation().arrived(vt::WarmConn{"en", tx, kConn + 2, a});
    auto stopped = vt::dictation().stop(std::nullopt);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->in_transit, !arrives_first);
    EXPECT_EQ(stopped->finalize.has_value(), arrives_first);
    EXPECT_EQ(commands(rx), arrives_first ? std::vector<std::string>{"Finalize " + std::to_string(a)}
                                          : std::vector<std::string>{});
    vt::vt_warm_conn_slot().release(kConn + 2);
  }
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
    auto b = vt::dictation().claim(app_->handle());
    ASSERT_TRUE(b);
    EXPECT_FALSE(c.late(a));
    EXPECT_TRUE(vt::VT_RUNNING);
    EXPECT_TRUE(*b->running);
    EXPECT_EQ(vt::dictation().capturing(), b->session_id);
    ASSERT_TRUE(c.late(b->session_id));
    EXPECT_FALSE(*b->running);
  }
}

}  // namespace
