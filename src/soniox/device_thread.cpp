#include "soniox/device_thread.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>

namespace soniox {
namespace {

namespace asio = boost::asio;
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

asio::thread_pool& device_thread() {
  // Never freed: at exit a call still waiting for a stalled sound server must not hold the process.
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

}  // namespace

asio::awaitable<void> on_device_thread(std::function<void()> call) {
  // The caller's frame, and so `call` and `error`, lives until the signal has woken it.
  auto done = std::make_shared<Done>(asio::system_executor(), 1);
  std::exception_ptr error;
  asio::post(device_thread(), [&call, &error, done] {
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
    (void)done->try_send(boost::system::error_code{});
  });
  co_await done->async_receive(asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

}  // namespace soniox
