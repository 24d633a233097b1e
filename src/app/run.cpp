/*
 * Starts the application: `run` installs the platform backends, fills the builder, has the context
 * built on a separate thread and hands both to `launch`. The backends go in first, and an error
 * from the install, the context or the launch goes to `fatal` rather than back to the caller.
 */
#include "app/run.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <optional>

#include "app/dispatch.hpp"
#include "app/fatal.hpp"
#include "app/setup.hpp"
#include "util/diag.hpp"

namespace app {
namespace {

struct ContextJob {
  const ContextBuilder* build;
  std::optional<util::Result<shell::Context>> result;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace((*job->build)());
  } catch (const std::exception& e) {
    // The failure travels back as an error value, because an exception that leaves a thread's
    // start routine would terminate the process before `build_context_on_thread` could report it.
    job->result.emplace(util::err(e.what()));
  }
  return nullptr;
}

}  // namespace

shell::Builder make_builder() {
  shell::Builder b;
  for (auto name : kPlugins) b.plugin(std::string(name));
  b.invoke_handler(dispatch_command);
  b.on_menu_event(handle_menu_event);
  b.setup(setup_app);
  return b;
}

shell::Context build_context_on_thread(const ContextBuilder& build, std::size_t stack_size) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
              pthread_create(&thread, &attr, context_thread, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) fatal("unable to create thread with 8MiB stack");
  // `job` lives in this frame and the thread writes into it, so the join has to come before the
  // result is read or the frame ends.
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    util::diag(job.result ? job.result->error() : std::string("the context builder returned nothing"));
    fatal("the generated context failed during creation");
  }
  return std::move(**job.result);
}

void run(platform::Backends backends, const Launch& launch, const ContextBuilder& build) {
  if (auto r = platform::install(std::move(backends)); !r) fatal(r.error());
  auto builder = make_builder();
  auto context = build_context_on_thread(build);
  if (auto r = launch(std::move(builder), std::move(context)); !r)
    fatal(fmt::format("error while running the Orvane application: {}", r.error()));
}

}  // namespace app
