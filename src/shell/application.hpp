#pragma once
// The application object behind `AppHandle`. A shell backend (headless or GTK) makes one, installs its
// main-thread poster and registers its windows; tests make one directly to observe emitted events.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "util/result.hpp"

namespace shell {

using EventListener = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
using MainPoster = std::function<bool(std::function<void()>)>;

class Application : public std::enable_shared_from_this<Application> {
 public:
  explicit Application(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  AppHandle handle() { return AppHandle(shared_from_this()); }

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Event delivery: every listener sees every event, in emission order per emitting thread.
  std::uint64_t add_listener(EventListener l);
  void remove_listener(std::uint64_t id);
  util::Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload);

  // Main-thread posting, installed by the shell backend. Without one, posting fails.
  void set_main_poster(MainPoster p);
  util::Result<void> post_to_main(std::function<void()> task);

  // Windows by label.
  void add_window(std::string label, std::shared_ptr<Window> w);
  void remove_window(std::string_view label);
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<const EventListener>> listeners_;
  std::uint64_t next_listener_ = 1;
  MainPoster poster_;
  std::vector<std::pair<std::string, std::shared_ptr<Window>>> windows_;
};

}  // namespace shell
