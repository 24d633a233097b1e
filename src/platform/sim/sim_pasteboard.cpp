/*
 * Keeps one pasteboard content and a log of writes in a state shared by the host and the
 * pasteboards it opens. A change made through one handle is therefore seen by the others, and a
 * handle stays usable after the host is gone. One mutex guards the state.
 */
#include "platform/sim/sim_pasteboard.hpp"

namespace platform::sim {

struct SimPasteboard::State {
  mutable std::mutex mutex;
  Contents contents;
  std::optional<std::string> open_error;
  std::optional<std::string> write_error;
  std::vector<std::string> writes;
};

namespace {

class OpenPasteboard : public Pasteboard {
 public:
  explicit OpenPasteboard(std::shared_ptr<SimPasteboard::State> s) : s_(std::move(s)) {}

  std::optional<std::string> string_for_type_string() override {
    std::lock_guard g(s_->mutex);
    // An image or an empty pasteboard gives nullopt, while an empty text still gives an empty
    // string.
    if (s_->contents.kind != SimPasteboard::Kind::Text) return std::nullopt;
    return s_->contents.text;
  }
  void clear_contents() override {
    std::lock_guard g(s_->mutex);
    // Resets the content to Kind::Empty but keeps the log of writes.
    s_->contents = {};
  }
  util::Result<void> set_string(std::string_view text) override {
    std::lock_guard g(s_->mutex);
    // Checked before any change, so a failed write leaves the content as it was: empty if the
    // caller has just cleared it.
    if (s_->write_error) return util::err(*s_->write_error);
    s_->contents = {SimPasteboard::Kind::Text, std::string(text)};
    s_->writes.emplace_back(text);
    return {};
  }

 private:
  std::shared_ptr<SimPasteboard::State> s_;
};

}  // namespace

SimPasteboard::SimPasteboard() : state_(std::make_shared<State>()) {}

util::Result<std::unique_ptr<Pasteboard>> SimPasteboard::general_pasteboard() {
  std::lock_guard g(state_->mutex);
  // Affects new opens; pasteboards opened earlier keep working.
  if (state_->open_error) return util::err(*state_->open_error);
  return std::unique_ptr<Pasteboard>(std::make_unique<OpenPasteboard>(state_));
}

void SimPasteboard::set_text(std::string text) {
  std::lock_guard g(state_->mutex);
  // Bypasses `writes`, which holds just the texts that came through set_string().
  state_->contents = {Kind::Text, std::move(text)};
}

void SimPasteboard::set_image() {
  std::lock_guard g(state_->mutex);
  state_->contents = {Kind::Image, {}};
}

void SimPasteboard::set_open_error(std::optional<std::string> error) {
  std::lock_guard g(state_->mutex);
  state_->open_error = std::move(error);
}

void SimPasteboard::set_write_error(std::optional<std::string> error) {
  std::lock_guard g(state_->mutex);
  state_->write_error = std::move(error);
}

SimPasteboard::Contents SimPasteboard::contents() const {
  std::lock_guard g(state_->mutex);
  return state_->contents;
}

std::vector<std::string> SimPasteboard::writes() const {
  std::lock_guard g(state_->mutex);
  return state_->writes;
}

// Text and Image have their own names; Empty, and any value outside the enum, falls through to
// "empty".
std::string_view kind_name(SimPasteboard::Kind kind) {
  switch (kind) {
    case SimPasteboard::Kind::Text:
      return "text";
    case SimPasteboard::Kind::Image:
      return "image";
    case SimPasteboard::Kind::Empty:
      break;
  }
  return "empty";
}

}  // namespace platform::sim
