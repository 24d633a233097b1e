/*
 * Gives each keyboard test its own simulated services, an application and a recorder. SetUp
 * installs the services and attaches the recorder before the test body runs; a test then arranges
 * sim_, runs commands through call or value on the application's handle, and compares events()
 * with the strings it expects.
 */
#pragma once
// The keyboard commands on the simulated desktop services, with every emitted event recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "event_recorder.hpp"
#include "platform/sim/sim_system_services.hpp"
#include "shell/application.hpp"
#include "shell/command.hpp"

class KeyboardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::install_system_services(sim_.services()));
    // An event without payload is recorded as its bare name, so tests can compare with
    // "vt:fn-pressed"; others get a space and their JSON.
    recorder_.attach(*app_, [](std::string_view name, const nlohmann::ordered_json& payload) {
      return std::string(name) + (payload.is_null() ? "" : " " + payload.dump());
    });
  }

  shell::CommandResult call(shell::MainBody body, nlohmann::json args = nlohmann::json::object()) {
    return body(shell::Args(std::move(args)), app_->handle());
  }
  // A failed command is reported without ending the test, and null is returned in place of its
  // value.
  nlohmann::ordered_json value(shell::MainBody body, nlohmann::json args = nlohmann::json::object()) {
    auto r = call(std::move(body), std::move(args));
    EXPECT_TRUE(r) << r.error();
    return r ? std::get<nlohmann::ordered_json>(*r) : nlohmann::ordered_json();
  }
  std::vector<std::string> events() { return recorder_.events(); }

  platform::sim::SimSystemServices sim_;
  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  testsupport::EventRecorder recorder_;
};
