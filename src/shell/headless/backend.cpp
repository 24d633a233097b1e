#include "shell/headless/backend.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <iterator>

#include "platform/platform.hpp"
#include "shell/application.hpp"

namespace shell::headless {

namespace asio = boost::asio;

struct Backend::Impl {
  // Not the single-thread hint: with it, a task posted from the loop's own thread waits in a private queue
  // until the running task ends, so a task posted later from another thread (the next stdio request) could
  // overtake it. Tasks must run in the order they were posted.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::atomic<bool> accepting{true};
  AssetHandler assets;
};

void WebView::deliver_event(std::uint64_t listener, std::string message) {
  auto script = event_script(listener, message);
  bytes_ += script.size();
  scripts_.push_back(std::move(script));
  while (!scripts_.empty() && (scripts_.size() > kMaxScripts || bytes_ > kMaxScriptBytes)) {
    bytes_ -= scripts_.front().size();
    scripts_.pop_front();
    ++dropped_;
  }
}

std::vector<std::string> WebView::take_scripts() {
  std::vector<std::string> out(std::make_move_iterator(scripts_.begin()), std::make_move_iterator(scripts_.end()));
  scripts_.clear();
  bytes_ = 0;
  return out;
}

Backend::Backend() : impl_(std::make_unique<Impl>()) {}

Backend::~Backend() { impl_->accepting.store(false); }

util::Result<NativeWindow> Backend::create_window(std::string_view, std::string_view url,
                                                  std::span<const std::string_view> init_scripts) {
  return NativeWindow{
      platform::current().create_window(),
      std::make_shared<WebView>(std::string(url), std::vector<std::string>(init_scripts.begin(), init_scripts.end()))};
}

bool Backend::post(std::function<void()> task) {
  if (!impl_->accepting.load()) return false;
  asio::post(impl_->io, std::move(task));
  return true;
}

util::Result<void> Backend::run(std::function<void()> on_ready) {
  asio::post(impl_->io, std::move(on_ready));
  impl_->io.run();
  return {};
}

void Backend::stop() {
  impl_->accepting.store(false);
  impl_->work.reset();
  impl_->io.stop();
}

void Backend::register_asset_scheme(AssetHandler handler) { impl_->assets = std::move(handler); }

std::size_t Backend::run_pending() {
  std::size_t n = impl_->io.poll();
  impl_->io.restart();
  return n;
}

util::Result<AssetResponse> Backend::load(std::string_view path) const {
  if (!impl_->assets) return util::err("no asset scheme is registered");
  return impl_->assets(path);
}

}  // namespace shell::headless
