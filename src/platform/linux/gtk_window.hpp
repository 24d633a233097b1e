#pragma once
// A GTK 3 top-level window behind the NSWindow messages. Where Linux has a counterpart the message acts
// on the window (floating level: kept above; every space: sticky; non-activating panel: takes no focus;
// order out: hidden; key and front: presented); where it has none (sharing type, shadow, vibrancy, window
// class, the title bar's style and button inset) the value is only recorded, so a reader sees what the
// program asked for. Used on the main thread only.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.hpp"

typedef struct _GtkWidget GtkWidget;

namespace platform::gtk {

class Window : public platform::Window {
 public:
  Window();
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The GtkWindow; null once it is closed.
  GtkWidget* widget() const { return window_; }
  // What fills the window below its menu bar (the web view); the window holds a reference.
  void set_content(GtkWidget* content);
  GtkWidget* content() const { return content_; }
  // Puts the application's menu bar at the top of the window; the window holds a reference.
  void set_menu_bar(GtkWidget* bar);

  std::int64_t level() const override { return level_; }
  void set_level(std::int64_t level) override;
  std::uint64_t collection_behavior() const override { return collection_behavior_; }
  void set_collection_behavior(std::uint64_t behavior) override;
  std::int64_t sharing_type() const override { return sharing_type_; }
  void set_sharing_type(std::int64_t type) override { sharing_type_ = type; }
  std::uint64_t style_mask() const override { return style_mask_; }
  void set_style_mask(std::uint64_t mask) override;
  std::string class_name() const override { return class_name_; }
  bool set_class(std::string_view class_name) override;
  void set_hides_on_deactivate(bool hides) override { hides_on_deactivate_ = hides; }
  void set_opaque(bool opaque) override;
  void set_background_clear() override;
  void set_has_shadow(bool shadow) override { has_shadow_ = shadow; }
  void set_title_visibility(std::int64_t visibility) override;
  void set_appearance(std::string_view appearance_name) override;
  void add_subview_below_all(const VisualEffectView& view) override { effect_views_.insert(effect_views_.begin(), view); }
  void order_out() override;
  void make_key_and_order_front() override;
  bool is_zoomed() const override;
  void zoom() override;
  void perform_window_drag() override;

  std::string title() const override { return title_; }
  void set_title(std::string_view title) override;
  bool is_visible() const override;
  void set_visible(bool visible) override;
  bool is_miniaturized() const override { return miniaturized_; }
  void miniaturize() override;
  void deminiaturize() override;
  bool is_key() const override;
  void make_key() override;
  void set_title_bar_style(TitleBarStyle style) override { title_bar_ = style; }
  void set_traffic_light_inset(double x, double y) override { button_inset_ = {x, y}; }
  void set_content_size(double width, double height) override;
  void set_min_size(double width, double height) override;
  void close() override;

  // What has no effect on Linux, as it was asked for.
  bool hides_on_deactivate() const { return hides_on_deactivate_; }
  bool has_shadow() const { return has_shadow_; }
  const std::vector<VisualEffectView>& effect_views() const { return effect_views_; }
  TitleBarStyle title_bar_style() const { return title_bar_; }
  std::array<double, 2> traffic_light_inset() const { return button_inset_; }
  const std::optional<std::string>& appearance() const { return appearance_; }

 private:
  void show_title();
  // The window's size for a content size: the menu bar sits above the content.
  void apply_sizes();

  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* content_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  std::optional<std::array<double, 2>> content_size_;
  std::optional<std::array<double, 2>> min_size_;
  std::int64_t level_ = kNormalWindowLevel;
  std::uint64_t collection_behavior_ = 0;
  std::int64_t sharing_type_ = kSharingReadOnly;
  std::uint64_t style_mask_ = 0xF;  // titled, closable, miniaturizable, resizable
  std::string class_name_ = "NSWindow";
  bool hides_on_deactivate_ = false;
  bool has_shadow_ = true;
  bool miniaturized_ = false;
  std::string title_;
  std::int64_t title_visibility_ = kTitleVisible;
  std::optional<std::string> appearance_;
  std::vector<VisualEffectView> effect_views_;
  TitleBarStyle title_bar_ = TitleBarStyle::Visible;
  std::array<double, 2> button_inset_{0, 0};
};

}  // namespace platform::gtk
