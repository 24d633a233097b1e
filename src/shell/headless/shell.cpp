/*
 * Drives an application's windows, commands and plugin calls from one event loop, with no page
 * rendered: the caller plays the page. Starting records each plugin's settings, hooks the
 * platform's menu and terminate events, opens the configured windows and then runs the setup step.
 * Windows are kept in the shared Application, where commands and plugin calls look up their
 * calling window before anything else happens. Work from elsewhere enters through the
 * Application's main poster, which queues it on the loop until stop() or destruction closes it.
 */
#include "shell/headless/shell.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include "platform/platform.hpp"
#include "util/echo.hpp"

namespace shell::headless {

namespace asio = boost::asio;

// A variable set to the empty string counts as unset, and the temporary directory is the last
// resort. With XDG_DATA_HOME empty and HOME=/home/u, the identifier org.demo gives
// /home/u/.local/share/org.demo. Nothing is created on disk here.
std::filesystem::path default_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / std::string(identifier);
}

struct Shell::Impl {
  Builder builder;
  Context context;
  Options options;
  asio::io_context io{1};
  // Keeps io.run() from returning while the queue is empty; stop() lets go of it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Held by shared pointer because the main poster keeps its own copy and can still read the flag
  // when Impl is gone.
  std::shared_ptr<std::atomic<bool>> accepting = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Application> app;
  std::vector<std::string> plugins;
  std::map<std::string, nlohmann::ordered_json, std::less<>> settings;
  bool started = false;
  std::uint64_t next_listener_id = 1;
  std::map<std::uint64_t, std::pair<std::string, std::string>> listeners;  // id -> window, event
};

Shell::Shell(Builder builder, Context context, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->builder = std::move(builder);
  impl_->context = std::move(context);
  impl_->options = std::move(options);
  auto dir = impl_->options.data_dir.value_or(default_data_dir(impl_->context.identifier));
  impl_->app = std::make_shared<Application>(std::move(dir));
  // The poster returns false once the loop takes no more work, so a caller learns that its task
  // was not queued. It holds io as a plain pointer, which is why the flag is checked before io is
  // touched.
  impl_->app->set_main_poster([io = &impl_->io, accepting = impl_->accepting](std::function<void()> task) {
    if (!accepting->load()) return false;
    asio::post(*io, std::move(task));
    return true;
  });
}

Shell::~Shell() {
  impl_->accepting->store(false);
  // The Application is shared and may outlive the shell, while its poster points into the io
  // context that dies with Impl.
  impl_->app->set_main_poster(nullptr);
  if (impl_->started) {
    // The platform outlives this shell: its callbacks must not reach it any more.
    platform::current().set_menu_event_handler(nullptr);
    platform::current().set_terminate_handler(nullptr);
  }
}

util::Result<void> Shell::start() {
  auto& p = platform::current();
  for (auto& name : impl_->builder.plugins()) {
    auto it = impl_->context.plugins.find(name);
    impl_->settings[name] = it == impl_->context.plugins.end() ? nlohmann::ordered_json(nullptr) : it->second;
    impl_->plugins.push_back(name);
  }
  auto handle = impl_->app->handle();
  p.set_menu_event_handler([this, handle](std::string_view id) {
    if (auto& h = impl_->builder.menu_handler()) h(handle, id);
  });
  p.set_terminate_handler([this] { stop(); });
  // Set before anything below can fail, so that the destructor removes the platform callbacks
  // after a failed start too.
  impl_->started = true;
  for (auto& w : impl_->context.windows) {
    if (!w.create) continue;
    auto opened = open_window(w);
    // The first failure ends the start: windows opened before it stay open and the setup step does
    // not run.
    if (!opened) return std::move(opened).take_error();
  }
  if (auto& setup = impl_->builder.setup_hook()) {
    auto r = setup(handle);
    if (!r) return util::err(fmt::format("error while running the setup step: {}", r.error()));
  }
  return {};
}

util::Result<void> Shell::run(const std::function<void()>& on_ready) {
  util::Result<void> outcome;
  // The windows open and the setup step runs once the loop is running.
  asio::post(impl_->io, [&] {
    // Capturing locals by reference works because run() stays inside io.run() while this task
    // executes. After a failed start, stop() ends the loop and on_ready is not called.
    outcome = start();
    if (!outcome) return stop();
    if (on_ready) on_ready();
  });
  impl_->io.run();
  return outcome;
}

void Shell::stop() {
  // New tasks are refused first. io.stop() then ends the loop without draining it, so tasks still
  // queued are left unrun.
  impl_->accepting->store(false);
  impl_->work.reset();
  impl_->io.stop();
}

std::size_t Shell::run_pending() {
  // poll() runs what is ready without waiting for more. restart() clears a stopped state, in which
  // the next poll would return 0 at once even with tasks queued.
  std::size_t n = impl_->io.poll();
  impl_->io.restart();
  return n;
}

AppHandle Shell::app() const { return impl_->app->handle(); }
const Context& Shell::context() const { return impl_->context; }
const std::vector<std::string>& Shell::plugins() const { return impl_->plugins; }

const nlohmann::ordered_json& Shell::plugin_settings(std::string_view plugin) const {
  // Static, so that the reference returned for an unknown plugin stays valid; its value is null.
  static const nlohmann::ordered_json none;
  auto it = impl_->settings.find(plugin);
  return it == impl_->settings.end() ? none : it->second;
}

// Sets up the native window first and registers it last, so a label counts as taken only once its
// window is configured. A label already in use is the one error returned here.
util::Result<std::shared_ptr<Window>> Shell::open_window(const WindowConfig& c) {
  if (impl_->app->window(c.label)) return util::err(fmt::format("a window labelled `{}` already exists", c.label));
  auto native = platform::current().create_window();
  native->set_content_size(c.size.width, c.size.height);
  if (c.min_size) native->set_min_size(c.min_size->width, c.min_size->height);
  native->set_title(c.title);
  if (c.hidden_title) native->set_title_visibility(platform::kTitleHidden);
  if (c.title_bar_style == TitleBarStyle::Overlay) native->set_title_bar_style(platform::TitleBarStyle::Overlay);
  if (c.traffic_light_position) native->set_traffic_light_inset(c.traffic_light_position->x, c.traffic_light_position->y);
  if (c.transparent) {
    native->set_opaque(false);
    native->set_background_clear();
  }
  if (c.theme) {
    auto name = *c.theme == Theme::Dark ? "NSAppearanceNameDarkAqua" : "NSAppearanceNameAqua";
    if (auto a = platform::current().appearance_named(name)) native->set_appearance(*a);
  }
  native->set_has_shadow(c.shadow);
  if (c.visible_on_all_workspaces)
    native->set_collection_behavior(native->collection_behavior() | platform::kCollectionCanJoinAllSpaces);
  auto w = std::make_shared<Window>(c.label, c.url, native, impl_->app);
  // The results are dropped on purpose: a window that cannot be kept on top or protected still
  // opens.
  if (c.always_on_top) (void)w->set_always_on_top(true);
  if (c.content_protected) (void)w->set_content_protected(true);
  if (c.visible) (void)w->show();
  // Focus needs all three settings: with focus true and visible false, the window opens hidden and
  // unfocused.
  if (c.visible && c.focus && c.focusable) (void)w->set_focus();
  impl_->app->add_window(c.label, w);
  return w;
}

void Shell::invoke(std::string_view window, std::string command, InvokeBody body, Responder respond) {
  if (!impl_->app->window(window)) {
    respond(util::err(fmt::format("no window labelled `{}`", util::echo(window))));
    return;
  }
  Invocation inv{std::move(command), std::move(body), impl_->app->handle(), std::string(window), std::move(respond)};
  auto& handler = impl_->builder.invoke();
  // True means the handler took the command over, together with the duty to answer it. False falls
  // through to the refusal, so a handler that declines must leave inv.command and inv.respond in
  // place.
  if (handler && handler(inv)) return;
  inv.respond(util::err(unknown_command_refusal(inv.command)));
}

util::Result<nlohmann::ordered_json> Shell::plugin(std::string_view window, std::string_view plugin,
                                                   std::string_view op, const nlohmann::ordered_json& args) {
  if (!impl_->app->window(window)) return util::err(fmt::format("no window labelled `{}`", util::echo(window)));
  // Arguments that are no JSON object are refused in the same way as a missing key, since find()
  // then gives end().
  auto string_arg = [&](const char* key) -> util::Result<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
      return util::err(fmt::format("plugin operation `{}.{}` needs `{}` as a string", plugin, op, key));
    return it->get<std::string>();
  };
  if (plugin == "event") {
    if (op == "listen") {
      auto event = string_arg("event");
      if (!event) return std::move(event).take_error();
      // Ids start at 1 and only go up, so an id removed by unlisten is not handed out again.
      auto id = impl_->next_listener_id++;
      impl_->listeners[id] = {std::string(window), *event};
      return nlohmann::ordered_json(id);
    }
    if (op == "unlisten") {
      auto it = args.find("id");
      // The sign is tested because the id is read as unsigned below, where -1 would become
      // 18446744073709551615.
      if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0)
        return util::err("plugin operation `event.unlisten` needs `id` as a listener id");
      impl_->listeners.erase(it->get<std::uint64_t>());
      return nlohmann::ordered_json(nullptr);
    }
    if (op == "emit" || op == "emit_to") {
      if (op == "emit_to") {
        auto target = string_arg("target");
        if (!target) return std::move(target).take_error();
        // An absent target window is no error: the call answers null and nothing is emitted.
        if (!impl_->app->window(*target)) return nlohmann::ordered_json(nullptr);
      }
      auto event = string_arg("event");
      if (!event) return std::move(event).take_error();
      auto payload = args.contains("payload") ? args["payload"] : nlohmann::ordered_json();
      (void)impl_->app->emit(*event, payload);
      return nlohmann::ordered_json(nullptr);
    }
  }
  return util::err(fmt::format("plugin operation `{}.{}` is not available", util::echo(plugin), util::echo(op)));
}

}  // namespace shell::headless
