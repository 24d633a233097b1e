#pragma once
// The native window behind a web view, named after the NSWindow messages the program sends. The shell's
// own window operations (show, focus, title, ...) land here too, so a test can read every effect.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Values with their AppKit meaning.
inline constexpr std::int64_t kNormalWindowLevel = 0;
inline constexpr std::int64_t kFloatingWindowLevel = 3;
inline constexpr std::uint64_t kCollectionCanJoinAllSpaces = 0x1;
inline constexpr std::uint64_t kCollectionStationary = 0x10;
inline constexpr std::uint64_t kCollectionFullScreenPrimary = 0x80;
inline constexpr std::uint64_t kCollectionFullScreenAuxiliary = 0x100;
inline constexpr std::int64_t kSharingNone = 0;
inline constexpr std::int64_t kSharingReadOnly = 1;
inline constexpr std::uint64_t kStyleNonactivatingPanel = 0x80;
inline constexpr std::int64_t kTitleVisible = 0;
inline constexpr std::int64_t kTitleHidden = 1;

// An NSVisualEffectView added to a window's content view.
struct VisualEffectView {
  std::int64_t material = 0;
  std::int64_t blending_mode = 0;
  std::int64_t state = 0;
  std::uint64_t autoresizing_mask = 0;
  double corner_radius = 0;
  bool fills_content = false;
};

enum class TitleBarStyle { Visible, Overlay };

class Window {
 public:
  virtual ~Window() = default;

  // NSWindow messages.
  virtual std::int64_t level() const = 0;
  virtual void set_level(std::int64_t level) = 0;
  virtual std::uint64_t collection_behavior() const = 0;
  virtual void set_collection_behavior(std::uint64_t behavior) = 0;
  virtual std::int64_t sharing_type() const = 0;
  virtual void set_sharing_type(std::int64_t type) = 0;
  virtual std::uint64_t style_mask() const = 0;
  virtual void set_style_mask(std::uint64_t mask) = 0;
  virtual std::string class_name() const = 0;
  // object_setClass: false when no class has that name.
  virtual bool set_class(std::string_view class_name) = 0;
  virtual void set_hides_on_deactivate(bool hides) = 0;
  virtual void set_opaque(bool opaque) = 0;
  virtual void set_background_clear() = 0;
  virtual void set_has_shadow(bool shadow) = 0;
  virtual void set_title_visibility(std::int64_t visibility) = 0;
  virtual void set_appearance(std::string_view appearance_name) = 0;
  // Adds the view to the content view, below every other subview.
  virtual void add_subview_below_all(const VisualEffectView& view) = 0;
  virtual void order_out() = 0;
  virtual void make_key_and_order_front() = 0;
  // `zoom:` toggles between the standard (maximized) frame and the user's frame.
  virtual bool is_zoomed() const = 0;
  virtual void zoom() = 0;
  // `performWindowDragWithEvent:` with the current mouse-down.
  virtual void perform_window_drag() = 0;

  // What the shell's window operations drive.
  virtual std::string title() const = 0;
  virtual void set_title(std::string_view title) = 0;
  virtual bool is_visible() const = 0;
  virtual void set_visible(bool visible) = 0;
  virtual bool is_miniaturized() const = 0;
  virtual void miniaturize() = 0;
  virtual void deminiaturize() = 0;
  virtual bool is_key() const = 0;
  virtual void make_key() = 0;
  virtual void set_title_bar_style(TitleBarStyle style) = 0;
  // Where the close, minimize and zoom buttons sit, in points from the left and the top.
  virtual void set_traffic_light_inset(double x, double y) = 0;
  virtual void set_content_size(double width, double height) = 0;
  virtual void set_min_size(double width, double height) = 0;
  // Takes the window off the screen for good.
  virtual void close() = 0;
};

}  // namespace platform
