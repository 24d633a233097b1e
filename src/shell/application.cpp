#include "shell/application.hpp"

#include <algorithm>

namespace shell {

std::uint64_t Application::add_listener(EventListener l) {
  std::lock_guard g(mutex_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::make_shared<const EventListener>(std::move(l)));
  return id;
}

void Application::remove_listener(std::uint64_t id) {
  std::lock_guard g(mutex_);
  listeners_.erase(id);
}

util::Result<void> Application::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::vector<std::shared_ptr<const EventListener>> targets;
  {
    std::lock_guard g(mutex_);
    targets.reserve(listeners_.size());
    for (auto& [id, l] : listeners_) targets.push_back(l);
  }
  // Listeners run outside the lock so one may add or remove listeners.
  for (auto& l : targets) (*l)(event, payload);
  return {};
}

void Application::set_main_poster(MainPoster p) {
  std::lock_guard g(mutex_);
  poster_ = std::move(p);
}

util::Result<void> Application::post_to_main(std::function<void()> task) {
  MainPoster p;
  {
    std::lock_guard g(mutex_);
    p = poster_;
  }
  if (!p || !p(std::move(task))) return util::err("the main thread is not running");
  return {};
}

void Application::add_window(std::string label, std::shared_ptr<Window> w) {
  std::lock_guard g(mutex_);
  for (auto& [l, existing] : windows_) {
    if (l == label) {
      existing = std::move(w);
      return;
    }
  }
  windows_.emplace_back(std::move(label), std::move(w));
}

void Application::remove_window(std::string_view label) {
  std::lock_guard g(mutex_);
  std::erase_if(windows_, [&](auto& e) { return e.first == label; });
}

std::shared_ptr<Window> Application::window(std::string_view label) const {
  std::lock_guard g(mutex_);
  for (auto& [l, w] : windows_)
    if (l == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
  std::lock_guard g(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  out.reserve(windows_.size());
  for (auto& [l, w] : windows_) out.push_back(w);
  return out;
}

util::Result<void> AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  if (!app_) return util::err("no application");
  return app_->emit(event, payload);
}
std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  return app_ ? app_->window(label) : nullptr;
}
std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  return app_ ? app_->windows() : std::vector<std::shared_ptr<Window>>{};
}
std::filesystem::path AppHandle::app_data_dir() const { return app_ ? app_->data_dir() : std::filesystem::path{}; }
util::Result<void> AppHandle::run_on_main_thread(std::function<void()> task) const {
  if (!app_) return util::err("no application");
  return app_->post_to_main(std::move(task));
}

}  // namespace shell
