#pragma once
// Blocking device calls run on a thread of their own. Opening or releasing a microphone can take seconds (a
// stalled sound server answers only at its time-out); on the strand that orders the start and stop commands
// it would hold back the stop the user already sent, and on the runtime's few workers a handful of them
// would leave no worker for anything else.
#include <boost/asio/awaitable.hpp>
#include <functional>

namespace net {

// Runs `call` on the device thread, one call at a time in the order asked; the caller resumes on its own
// executor once `call` has returned, and meanwhile that executor runs other work.
boost::asio::awaitable<void> on_device_thread(std::function<void()> call);

// Leaves `call` to the device thread and returns at once.
void post_to_device_thread(std::function<void()> call);

}  // namespace net
