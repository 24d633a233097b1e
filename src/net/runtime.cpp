#include "net/runtime.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <thread>

#include "util/diag.hpp"

namespace net {

namespace {

// The pool, with its shutdown (the destruction of every task it still holds) callable at exit.
class Pool : public boost::asio::thread_pool {
 public:
  using thread_pool::thread_pool;
  using thread_pool::shutdown;
};

// At exit the pool's workers are stopped and joined and its tasks destroyed, where the pool's own destructor
// would do it, but its memory is never freed: a task still waiting on a queue or a lock at exit is held by
// the process-wide context those wait in, which is torn down after this and still posts the task's end here.
struct PoolAtExit {
  Pool* pool;
  ~PoolAtExit() {
    pool->stop();
    pool->join();
    pool->shutdown();
  }
};

}  // namespace

boost::asio::thread_pool& runtime() {
  static Pool* pool = [] {
    auto* p = new Pool(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
    static PoolAtExit at_exit{p};
    return p;
  }();
  return *pool;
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
