/*
 * Checks what soniox::emit_state hands to a listener registered on a shell::Application: the event
 * name and the exact payload text, and that an exception thrown by the listener never reaches the
 * caller.
 */
#include "soniox/state.hpp"

#include <gtest/gtest.h>

#include "shell/application.hpp"

namespace {

TEST(TranscriptionState, PayloadHasAllMembersInOrder) {
  auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  std::vector<std::string> seen;
  app->add_listener([&](std::string_view event, const nlohmann::ordered_json& payload) {
    // Kept as text because ordered_json dumps members in insertion order, so comparing strings
    // also pins the member order.
    seen.push_back(std::string(event) + " " + payload.dump());
  });
  soniox::DROPPED_CHUNKS = 3;
  soniox::emit_state(app->handle(), "started", std::nullopt);
  soniox::emit_state(app->handle(), "error", "boom");
  // The counter is a global shared with other tests, so it goes back to zero; the captured strings
  // already hold 3.
  soniox::DROPPED_CHUNKS = 0;
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(transcription_state {"state":"started","message":null,"dropped_chunks":3})",
                      R"(transcription_state {"state":"error","message":"boom","dropped_chunks":3})"}));
}

TEST(TranscriptionState, AListenerThatThrowsIsAFailureToEmitAndIgnored) {
  auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  app->add_listener([](std::string_view, const nlohmann::ordered_json&) { throw std::runtime_error("window gone"); });
  EXPECT_NO_THROW(soniox::emit_state(app->handle(), "stopped", std::nullopt));
}

}  // namespace
