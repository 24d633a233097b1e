#pragma once
// Records what an application emits, one line per event made by `describe`. The record outlives the
// recorder, since a task may still emit while the next test begins.
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/application.hpp"

namespace testsupport {

class EventRecorder {
 public:
  using Describe = std::function<std::string(std::string_view name, const nlohmann::ordered_json& payload)>;

  void attach(shell::Application& app, Describe describe) {
    app.add_listener([record = record_, describe = std::move(describe)](std::string_view name,
                                                                        const nlohmann::ordered_json& payload) {
      auto line = describe(name, payload);
      std::lock_guard g(record->mutex);
      record->events.push_back(std::move(line));
    });
  }

  std::vector<std::string> events() const {
    std::lock_guard g(record_->mutex);
    return record_->events;
  }

 private:
  struct Record {
    std::mutex mutex;
    std::vector<std::string> events;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace testsupport
