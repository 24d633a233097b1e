/*
 * Declares what a status bar backend must provide: an item that owns a button and can pop up a
 * menu, with clicks going out as an action selector to a target.
 */
#pragma once
// The system status bar's items (NSStatusBar, NSStatusItem and its button) and images made from PNG data.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/menu.hpp"

namespace platform {

// Event masks for `sendActionOn:`.
inline constexpr std::uint64_t kLeftMouseUpMask = 1u << 2;
// Masks combine with bitwise or: 4 | 16 = 20 asks for the release of either button.
inline constexpr std::uint64_t kRightMouseUpMask = 1u << 4;
// AppKit's marker for an item as wide as its content, not a real width.
inline constexpr double kVariableStatusItemLength = -1.0;

// Keeps the PNG bytes as given, without decoding them; the size stays 0 by 0 until `set_size`.
class Image {
 public:
  explicit Image(std::vector<std::uint8_t> png) : png_(std::move(png)) {}
  const std::vector<std::uint8_t>& png() const { return png_; }
  void set_template(bool on) { template_ = on; }
  bool is_template() const { return template_; }
  void set_size(double width, double height) {
    width_ = width;
    height_ = height;
  }
  double width() const { return width_; }
  double height() const { return height_; }

 private:
  std::vector<std::uint8_t> png_;
  bool template_ = false;
  double width_ = 0;
  double height_ = 0;
};

class StatusBarButton {
 public:
  virtual ~StatusBarButton() = default;
  virtual void set_image(std::shared_ptr<Image> image) = 0;
  virtual void set_target(std::shared_ptr<ActionTarget> target) = 0;
  virtual void set_action(std::string_view selector) = 0;
  virtual void send_action_on(std::uint64_t mask) = 0;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual void set_autosave_name(std::string_view name) = 0;
  // Returns a reference, so the caller gets no ownership of the button.
  virtual StatusBarButton& button() = 0;
  virtual void pop_up_status_item_menu(std::shared_ptr<Menu> menu) = 0;
};

}  // namespace platform
