#pragma once
// Live capture's blocking device calls run on a thread of their own. Opening the microphone or the
// system's audio can take seconds (a stalled sound server answers only at its time-out); run on the
// strand that orders the transcription commands, it would hold back the stop that the user already sent.
#include <boost/asio/awaitable.hpp>
#include <functional>

namespace soniox {

// Runs `call` on the device thread, one call at a time in the order asked; the caller resumes on its
// own executor once `call` has returned, and meanwhile that executor runs other work.
boost::asio::awaitable<void> on_device_thread(std::function<void()> call);

}  // namespace soniox
