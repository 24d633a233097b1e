#pragma once
// The keyboard commands on the simulated desktop services, with every emitted event recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/sim_system_services.hpp"
#include "shell/application.hpp"
#include "shell/command.hpp"

class KeyboardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::install_system_services(sim_.services()));
    app_->add_listener([rec = recorder_](std::string_view name, const nlohmann::ordered_json& payload) {
      std::lock_guard g(rec->mutex);
      rec->events.push_back(std::string(name) + (payload.is_null() ? "" : " " + payload.dump()));
    });
  }

  shell::CommandResult call(shell::MainBody body, nlohmann::json args = nlohmann::json::object()) {
    return body(shell::Args(std::move(args)), app_->handle());
  }
  nlohmann::ordered_json value(shell::MainBody body, nlohmann::json args = nlohmann::json::object()) {
    auto r = call(std::move(body), std::move(args));
    EXPECT_TRUE(r) << r.error();
    return r ? std::get<nlohmann::ordered_json>(*r) : nlohmann::ordered_json();
  }
  std::vector<std::string> events() {
    std::lock_guard g(recorder_->mutex);
    return recorder_->events;
  }

  platform::sim::SimSystemServices sim_;
  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  struct Recorder {
    std::mutex mutex;
    std::vector<std::string> events;
  };
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};
