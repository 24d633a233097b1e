#include "net/runtime.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <thread>

#include "util/diag.hpp"

namespace net {

boost::asio::thread_pool& runtime() {
  static boost::asio::thread_pool pool(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  return pool;
}

void spawn(boost::asio::awaitable<void> task, std::string what) {
  spawn(runtime_executor(), std::move(task), std::move(what));
}

void spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, std::string what) {
  boost::asio::co_spawn(executor, std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      util::diagf("[Orvane] task {} ended with an exception: {}", what, ex.what());
    } catch (...) {
      util::diagf("[Orvane] task {} ended with an unknown exception", what);
    }
  });
}

}  // namespace net
