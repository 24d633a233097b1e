#include "net/device_thread.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>

namespace net {
namespace {

namespace asio = boost::asio;
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Set once the process exits: the calls still queued then are passed over, since the device layer they would reach
// may already be torn down. The layer is made before the first call, so its statics go after this is set.
std::atomic<bool> exiting{false};

asio::thread_pool& device_thread() {
  // Never freed: at exit a call still waiting for a stalled sound server must not hold the process.
  static auto* pool = [] {
    std::atexit([] { exiting.store(true); });
    return new asio::thread_pool(1);
  }();
  return *pool;
}

}  // namespace

asio::awaitable<void> on_device_thread(std::function<void()> call) {
  // The caller's frame, and so `call` and `error`, lives until the signal has woken it. The signal belongs
  // to the device thread's context, which is never torn down: a call still waiting at exit is left as it is
  // rather than destroyed after the runtime it would resume on.
  auto done = std::make_shared<Done>(device_thread().get_executor(), 1);
  std::exception_ptr error;
  asio::post(device_thread(), [&call, &error, done] {
    try {
      if (!exiting.load()) call();
    } catch (...) {
      error = std::current_exception();
    }
    (void)done->try_send(boost::system::error_code{});
  });
  co_await done->async_receive(asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

void post_to_device_thread(std::function<void()> call) {
  asio::post(device_thread(), [call = std::move(call)] {
    if (!exiting.load()) call();
  });
}

}  // namespace net
