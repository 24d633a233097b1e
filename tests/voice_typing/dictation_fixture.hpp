#pragma once
// Dictations end to end in-process: the commands, the connection tasks and the substitute speech service
// over TLS on loopback, with a simulated 16 kHz microphone and shortened durations.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "net/endpoints.hpp"
#include "event_recorder.hpp"
#include "peer_process.hpp"
#include "platform/sim/audio_sim.hpp"
#include "run_sync.hpp"
#include "shell/application.hpp"
#include "voice_typing/board.hpp"
#include "voice_typing/commands.hpp"
#include "voice_typing/session.hpp"
#include "voice_typing/state.hpp"

// Holds the first thread that passes it once armed, until the test opens it: a device hook widens a window
// (a stream's start, a capture callback in progress) for exactly one pass. Every wait is bounded, and a gate
// going away opens, so a failing test never hangs.
class Gate {
 public:
  void arm() {
    std::lock_guard g(mutex_);
    armed_ = true;
  }
  void pass() {
    std::unique_lock l(mutex_);
    if (!armed_) return;
    armed_ = false;
    arrived_ = true;
    changed_.notify_all();
    changed_.wait_for(l, std::chrono::seconds(30), [&] { return open_; });
  }
  bool arrived() {
    std::unique_lock l(mutex_);
    return changed_.wait_for(l, std::chrono::seconds(5), [&] { return arrived_; });
  }
  void open() {
    std::lock_guard g(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  ~Gate() { open(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false, arrived_ = false, open_ = false;
};

class Dictation : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    auto e = net::endpoints();
    e.speech_url = speech_.url("wss", "/transcribe-websocket");
    e.ca_file = ca_.ca_file();
    net::set_endpoints(e);
    voice_typing::set_vt_timings({});
    platform::audio::sim::host()->set_devices({mic()});
    recorder_.attach(*app_, [](std::string_view name, const nlohmann::ordered_json& payload) {
      return name == "vt:state" ? describe_state(payload) : describe_transcript(name, payload);
    });
  }

  void TearDown() override {
    stop();
    platform::audio::sim::host()->set_devices({});
  }

  static platform::audio::sim::DeviceSpec mic() {
    platform::audio::sim::DeviceSpec mic;
    mic.name = "Mic";
    mic.rate = 16000;
    mic.format = platform::audio::SampleFormat::I16;
    mic.is_default = true;
    return mic;
  }
  // The microphone's next stream start, or its next capture callback once the gate is armed, waits there.
  void hold_play(const std::shared_ptr<Gate>& gate) {
    auto spec = mic();
    spec.on_play = [gate] { gate->pass(); };
    platform::audio::sim::host()->set_devices({spec});
  }
  void hold_callback(const std::shared_ptr<Gate>& gate) {
    auto spec = mic();
    spec.in_callback = [gate] { gate->pass(); };
    platform::audio::sim::host()->set_devices({spec});
  }

  static std::string describe_state(const nlohmann::ordered_json& p) {
    return std::to_string(p["session_id"].get<std::uint64_t>()) + " " + p["state"].get<std::string>() +
           (p["message"].is_string() ? ": " + p["message"].get<std::string>() : "");
  }
  static std::string describe_transcript(std::string_view name, const nlohmann::ordered_json& p) {
    if (name != "vt:transcript") return std::string(name);
    return std::to_string(p["session_id"].get<std::uint64_t>()) + (p["is_final"] == true ? " final " : " partial ") +
           p["text"].dump();
  }

  shell::CommandResult start(json args = {{"apiKey", "user-key"}}) {
    return testsupport::run_sync(voice_typing::start_voice_typing(shell::Args(std::move(args)), app_->handle()));
  }
  void stop() { (void)testsupport::run_sync(voice_typing::stop_voice_typing(shell::Args(), app_->handle())); }

  // The two commands as the pages call them: through the dispatcher, which begins the press and the release
  // in the order they are written.
  std::future<shell::CommandResult> invoke(std::string command, json args) {
    static const auto* rows = new std::vector<shell::CommandRow>(voice_typing::command_rows());
    static const auto* index = new app::CommandIndex(*rows);
    auto answer = std::make_shared<std::promise<shell::CommandResult>>();
    auto answered = answer->get_future();
    shell::Invocation invocation{std::move(command), shell::InvokeBody(std::move(args)), app_->handle(), "main",
                                 [answer](shell::CommandResult r) { answer->set_value(std::move(r)); }};
    app::dispatch(*index, invocation);
    return answered;
  }
  std::future<shell::CommandResult> press(json args = {{"apiKey", "user-key"}}) {
    return invoke("start_voice_typing", std::move(args));
  }
  std::future<shell::CommandResult> release() { return invoke("stop_voice_typing", json::object()); }
  static bool answered(std::future<shell::CommandResult>& f, std::chrono::milliseconds within) {
    return f.wait_for(within) == std::future_status::ready;
  }

  // The application's switchboard, as the commands see it.
  std::shared_ptr<voice_typing::Board> board() { return voice_typing::board(app_->handle()); }
  bool running() { return board()->running(); }
  std::uint64_t session_id() { return board()->session_id(); }
  bool warm() { return board()->has_warm_connection(); }
  // A synchronous command's answer.
  nlohmann::ordered_json main_command(std::string_view name) {
    for (auto& row : voice_typing::command_rows())
      if (row.name == name) {
        auto r = std::get<shell::MainBody>(row.body)(shell::Args(), app_->handle());
        return r ? std::get<nlohmann::ordered_json>(*r) : nlohmann::ordered_json(r.error());
      }
    return nullptr;
  }

  // Every event as "<session> <state>[: message]" or "<session> final|partial <text as JSON>".
  std::vector<std::string> events() { return recorder_.events(); }
  bool saw(const std::string& event) {
    for (auto& e : events())
      if (e == event) return true;
    return false;
  }
  bool wait_for(const std::string& event) {
    return testsupport::wait_until([&] { return saw(event); });
  }
  // Whether dictation `id` has ended ("stopped" or "error" as its latest event) within `bound`.
  bool ended(std::uint64_t id, std::chrono::milliseconds bound) {
    return testsupport::wait_until(
        [&] {
          const auto own = of(id);
          return !own.empty() &&
                 (own.back().find(" stopped") != std::string::npos || own.back().find(" error") != std::string::npos);
        },
        bound);
  }
  // The events of one dictation.
  std::vector<std::string> of(std::uint64_t session) {
    const std::string prefix = std::to_string(session) + " ";
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  json connections() { return speech_.call({{"cmd", "record"}})["connections"]; }
  // TCP connections the service accepted so far, hung and dropped ones included.
  int admitted() { return speech_.call({{"cmd", "record"}})["admitted"].get<int>(); }
  // One connection's frames as short texts: "text:<payload>", "binary:<size>", "close".
  std::vector<std::string> frames(std::size_t connection) {
    std::vector<std::string> out;
    const json all = connections();
    for (auto& f : all[connection]["frames"]) {
      if (f["type"] == "text") out.push_back("text:" + f["text"].get<std::string>());
      if (f["type"] == "binary") out.push_back("binary:" + std::to_string(f["size"].get<int>()));
      if (f["type"] == "close") out.push_back("close");
    }
    return out;
  }
  // `chunks` chunks' worth of 16 kHz audio from the microphone, delivered at once.
  void speak(std::size_t chunks) {
    std::vector<std::uint8_t> pcm(chunks * 1920, 0x11);
    platform::audio::sim::host()->feed_and_wait("Mic", pcm, 960);
  }

  testsupport::TestCa ca_;
  testsupport::PeerProcess speech_{"speech", &ca_};
  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  testsupport::EventRecorder recorder_;
};
