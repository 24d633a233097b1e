/*
 * Carries out the window messages that change several recorded fields together, so that a window
 * ordered out, hidden, miniaturized or closed is no longer key.
 */
#include "platform/sim/sim_window.hpp"

namespace platform::sim {

bool SimWindow::set_class(std::string_view name) {
  // A refused name leaves the class and the log as they were.
  if (name != "NSWindow" && name != "NSPanel") return false;
  r_.class_name = note("set_class", std::string(name));
  return true;
}

void SimWindow::order_out() {
  note("order_out");
  ++r_.order_out_count;
  r_.visible = false;
  r_.key = false;
}

void SimWindow::make_key_and_order_front() {
  note("make_key_and_order_front");
  ++r_.order_front_count;
  r_.visible = true;
  r_.miniaturized = false;
  r_.key = true;
}

void SimWindow::set_visible(bool v) {
  r_.visible = note("set_visible", v);
  if (!v) r_.key = false;
}

void SimWindow::miniaturize() {
  note("miniaturize");
  r_.miniaturized = true;
  r_.key = false;
}

// Adds no log entry.
void SimWindow::close() {
  r_.open = false;
  r_.visible = false;
  r_.key = false;
}

}  // namespace platform::sim
