/*
 * Stands in for a native window by keeping its state in one plain record that tests read through
 * `record()`. Most setters pass their argument through a logging helper that appends a line and
 * hands the value back, so one expression both logs and stores it. Some operations change the
 * record without a log line, so the log alone does not tell the whole state. There is no locking
 * here.
 */
#pragma once
// The simulated NSWindow: every property the program sets is recorded and readable, and every message
// that changes one is logged in order.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/window.hpp"

namespace platform::sim {

// The initial values describe a new window: open but not yet shown, not key, at the normal level
// and with a visible title.
struct WindowRecord {
  bool open = true;
  bool visible = false;
  bool miniaturized = false;
  bool key = false;
  std::string title;
  std::int64_t level = kNormalWindowLevel;
  std::uint64_t collection_behavior = 0;
  std::int64_t sharing_type = kSharingReadOnly;
  std::uint64_t style_mask = 0xF;  // titled, closable, miniaturizable, resizable
  std::string class_name = "NSWindow";
  bool hides_on_deactivate = false;
  bool opaque = true;
  bool background_clear = false;
  bool has_shadow = true;
  std::int64_t title_visibility = kTitleVisible;
  // Empty until an appearance is set, which keeps "never set" apart from a name that was set.
  std::optional<std::string> appearance;
  std::vector<VisualEffectView> effect_views;  // bottom-most first
  TitleBarStyle title_bar = TitleBarStyle::Visible;
  std::array<double, 2> button_inset{0, 0};
  std::array<double, 2> content_size{0, 0};
  std::array<double, 2> min_size{0, 0};
  bool zoomed = false;
  int order_out_count = 0;
  // Counts `make_key_and_order_front` alone; `set_visible(true)` shows the window without raising
  // it, so a test can tell the two apart.
  int order_front_count = 0;
  int drag_count = 0;
  // The messages received, oldest first: the method's name and its argument ("set_level 3").
  std::vector<std::string> log;
};

class SimWindow : public Window {
 public:
  // Returns a reference to the live record, so later messages show through it; copy it to compare
  // before and after.
  const WindowRecord& record() const { return r_; }

  std::int64_t level() const override { return r_.level; }
  void set_level(std::int64_t level) override { r_.level = note("set_level", level); }
  std::uint64_t collection_behavior() const override { return r_.collection_behavior; }
  // Masks are logged in hexadecimal: 0x101 gives "set_collection_behavior 0x101", where the plain
  // helper would write 257.
  void set_collection_behavior(std::uint64_t b) override {
    r_.collection_behavior = note_hex("set_collection_behavior", b);
  }
  std::int64_t sharing_type() const override { return r_.sharing_type; }
  void set_sharing_type(std::int64_t t) override { r_.sharing_type = note("set_sharing_type", t); }
  std::uint64_t style_mask() const override { return r_.style_mask; }
  void set_style_mask(std::uint64_t m) override { r_.style_mask = note_hex("set_style_mask", m); }
  std::string class_name() const override { return r_.class_name; }
  bool set_class(std::string_view name) override;
  void set_hides_on_deactivate(bool h) override { r_.hides_on_deactivate = note("set_hides_on_deactivate", h); }
  void set_opaque(bool o) override { r_.opaque = note("set_opaque", o); }
  void set_background_clear() override {
    note("set_background_clear");
    r_.background_clear = true;
  }
  void set_has_shadow(bool s) override { r_.has_shadow = note("set_has_shadow", s); }
  void set_title_visibility(std::int64_t v) override { r_.title_visibility = note("set_title_visibility", v); }
  void set_appearance(std::string_view name) override { r_.appearance = note("set_appearance", std::string(name)); }
  // The front of the vector is the bottom-most view, so inserting there puts the new view below
  // the earlier ones: adding A and then B leaves B, A. The log line carries the material alone;
  // the other properties are read from `effect_views`.
  void add_subview_below_all(const VisualEffectView& v) override {
    note("add_subview_below_all", v.material);
    r_.effect_views.insert(r_.effect_views.begin(), v);
  }
  void order_out() override;
  void make_key_and_order_front() override;
  bool is_zoomed() const override { return r_.zoomed; }
  // A toggle, as with `zoom:`, so two calls bring back the first state.
  void zoom() override {
    note("zoom");
    r_.zoomed = !r_.zoomed;
  }
  // Leaves a count but no log line.
  void perform_window_drag() override { ++r_.drag_count; }

  std::string title() const override { return r_.title; }
  void set_title(std::string_view t) override { r_.title = note("set_title", std::string(t)); }
  bool is_visible() const override { return r_.visible; }
  void set_visible(bool v) override;
  bool is_miniaturized() const override { return r_.miniaturized; }
  void miniaturize() override;
  // Does not make the window key again, although `miniaturize` took that away; a separate
  // `make_key` or `make_key_and_order_front` has to do it.
  void deminiaturize() override {
    note("deminiaturize");
    r_.miniaturized = false;
  }
  bool is_key() const override { return r_.key; }
  // Changes the key state alone: a hidden window stays hidden.
  void make_key() override {
    note("make_key");
    r_.key = true;
  }
  // This setter and the three after it store their values without a log line, so tests check them
  // in the record.
  void set_title_bar_style(TitleBarStyle s) override { r_.title_bar = s; }
  void set_traffic_light_inset(double x, double y) override { r_.button_inset = {x, y}; }
  void set_content_size(double w, double h) override { r_.content_size = {w, h}; }
  void set_min_size(double w, double h) override { r_.min_size = {w, h}; }
  void close() override;

 private:
  void note(std::string_view message) { r_.log.emplace_back(message); }
  // Returns the value so that a setter can log and assign in one expression. Booleans are written
  // the Objective-C way: `set_opaque(false)` logs "set_opaque NO". The branch must be `if
  // constexpr`, because the test `value ? ...` does not compile when T is std::string.
  template <class T>
  T note(std::string_view message, T value) {
    if constexpr (std::is_same_v<T, bool>) {
      r_.log.push_back(fmt::format("{} {}", message, value ? "YES" : "NO"));
    } else {
      r_.log.push_back(fmt::format("{} {}", message, value));
    }
    return value;
  }
  std::uint64_t note_hex(std::string_view message, std::uint64_t value) {
    r_.log.push_back(fmt::format("{} {:#x}", message, value));
    return value;
  }

 private:
  WindowRecord r_;
};

}  // namespace platform::sim
