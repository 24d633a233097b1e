#pragma once
// Runs one coroutine on the async runtime and waits for its result, for tests on the main thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "net/runtime.hpp"

namespace testsupport {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  // Wrapped because the future needs a default value, which util::Result does not have.
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
  return *boost::asio::co_spawn(net::runtime(), wrapped(std::move(task)), boost::asio::use_future).get();
}

}  // namespace testsupport
