#pragma once
// The async runtime: a pool of worker threads for runtime commands, session tasks and connection tasks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

namespace net {

// The process-wide pool, started on first use (at least two workers).
boost::asio::thread_pool& runtime();
inline boost::asio::any_io_executor runtime_executor() { return runtime().get_executor(); }

// Starts a detached task on the runtime. An exception that escapes it is reported as a diagnostic line
// naming `what`, never thrown across the thread.
void spawn(boost::asio::awaitable<void> task, std::string what);
// The same on `executor`, such as a strand of the runtime.
void spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, std::string what);

}  // namespace net
