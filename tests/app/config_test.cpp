/*
 * Pins the configuration that build_context() produces to literal values, and checks which version
 * and development URL texts the two parsers accept. The first three tests each build their own
 * context and assert that it succeeded before reading through it. A deliberate change to a pinned
 * setting therefore needs the same change here.
 */
#include <gtest/gtest.h>

#include "config/context.hpp"
#include "util/base64.hpp"

namespace {

TEST(Config, IdentityAndBuildSettings) {
  auto c = config::build_context();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->product_name, "Orvane");
  EXPECT_EQ(c->version_text, "1.1.5");
  EXPECT_EQ(c->version.major, 1u);
  EXPECT_EQ(c->version.minor, 1u);
  EXPECT_EQ(c->version.patch, 5u);
  EXPECT_EQ(c->identifier, "com.brenholt.orvane");
  EXPECT_EQ(c->package.name, "Orvane");
  EXPECT_EQ(c->package.version.patch, 5u);
  EXPECT_EQ(c->frontend_dist, "../dist");
  EXPECT_EQ(c->dev_url.scheme, "http");
  EXPECT_EQ(c->dev_url.host, "localhost");
  EXPECT_EQ(c->dev_url.port, 5174);
  EXPECT_EQ(c->dev_url.path, "/index-desktop.html");
  EXPECT_EQ(c->bundle_icons, (std::vector<std::string>{"icons/icon.icns", "icons/icon.png"}));
  EXPECT_EQ(c->default_window_icon.width, 512u);
  EXPECT_EQ(c->default_window_icon.height, 512u);
  // Four bytes for each pixel: 512 * 512 * 4 = 1048576.
  EXPECT_EQ(c->default_window_icon.rgba.size(), 1048576u);
}

TEST(Config, MainWindow) {
  auto c = config::build_context();
  ASSERT_TRUE(c.ok());
  // Asserted rather than expected, because the next line indexes the first window.
  ASSERT_EQ(c->windows.size(), 1u);
  auto& w = c->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.size.width, 1200);
  EXPECT_EQ(w.size.height, 800);
  // The presence check has to stop the test, since the lines after it read through the value. The
  // same holds for the traffic light position below.
  ASSERT_TRUE(w.min_size);
  EXPECT_EQ(w.min_size->width, 640);
  EXPECT_EQ(w.min_size->height, 440);
  EXPECT_FALSE(w.max_size);
  EXPECT_FALSE(w.position);
  EXPECT_FALSE(w.center);
  EXPECT_EQ(w.title, "");
  EXPECT_TRUE(w.hidden_title);
  EXPECT_EQ(w.title_bar_style, shell::TitleBarStyle::Overlay);
  ASSERT_TRUE(w.traffic_light_position);
  EXPECT_EQ(w.traffic_light_position->x, 14);
  EXPECT_EQ(w.traffic_light_position->y, 30);
  EXPECT_TRUE(w.transparent);
  EXPECT_EQ(w.theme, shell::Theme::Dark);
  EXPECT_TRUE(w.visible && w.focus && w.focusable && w.decorations && w.shadow);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.always_on_bottom);
  EXPECT_FALSE(w.visible_on_all_workspaces || w.content_protected || w.skip_taskbar || w.accept_first_mouse);
  EXPECT_TRUE(w.drag_drop_enabled && w.allow_link_preview && w.javascript_enabled);
  EXPECT_FALSE(w.zoom_hotkeys_enabled || w.incognito);
  EXPECT_FALSE(w.devtools || w.background_color || w.window_effects || w.prevent_overflow || w.user_agent ||
               w.proxy_url || w.parent || w.tabbing_identifier || w.data_directory || w.additional_browser_args);
}

TEST(Config, SecurityPolicyAndPluginSettings) {
  auto c = config::build_context();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->csp,
            "default-src 'self' blob: data: media:; script-src 'self' 'unsafe-eval'; connect-src 'self' https: wss:; "
            "img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline';");
  EXPECT_EQ(c->csp.size(), 172u);

  ASSERT_EQ(c->plugins.size(), 2u);
  auto& updater = c->plugins.at("updater");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  auto endpoint = updater["endpoints"][0].get<std::string>();
  // With a start position of 0, rfind can match only at the very beginning, so a result of 0 means
  // "starts with".
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/latest.json"));
  auto pubkey = updater["pubkey"].get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  // The setting is base64 around a small text file. Its 152 characters are 38 groups of four, so
  // they decode to at most 114 bytes, which must open with the comment header and hold exactly two
  // newlines.
  auto file = util::base64_decode(pubkey);
  ASSERT_TRUE(file);
  std::string text(file->begin(), file->end());
  EXPECT_EQ(text.rfind("untrusted comment: ", 0), 0u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(c->plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["orvane"]}})");
}

// Three numeric parts are required, with no leading zero and nothing left over. A suffix opened by
// '-' or '+' must not be empty, nor may a piece between its dots: "1.1.5-" and "1.1.5+a..b" both
// fail.
TEST(Config, VersionParsing) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.1.5", true},   {"0.0.0", true},    {"1.2.3-beta.1+build.7", true}, {"1.1", false},
      {"01.1.5", false}, {"1.1.5.", false},  {"1.1.x", false},               {"", false},
      {"1.1.5-", false}, {"1.1.5+a..b", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = config::parse_version(c.text);
    EXPECT_EQ(v.ok(), c.ok);
    // Only a refused text carries an error to inspect.
    if (!c.ok) {
      EXPECT_NE(v.error().find("invalid version"), std::string::npos);
    }
  }
  auto v = config::parse_version("1.2.3-beta.1+build.7");
  ASSERT_TRUE(v.ok());
  // The separators belong to neither part: '-' opens the first, and '+' ends it and opens the
  // second.
  EXPECT_EQ(v->pre, "beta.1");
  EXPECT_EQ(v->build, "build.7");
}

TEST(Config, DevUrlParsing) {
  EXPECT_TRUE(config::parse_dev_url("http://localhost:5174/index-desktop.html").ok());
  // The refused texts lack the scheme, use another scheme, leave out the port, leave out the host,
  // or are no URL at all. The port has to be written out, with no fallback to a default.
  for (const char* bad : {"localhost:5174", "ftp://localhost:5174/x", "http://localhost/x", "http://:5174/", "not a url"}) {
    SCOPED_TRACE(bad);
    auto u = config::parse_dev_url(bad);
    ASSERT_FALSE(u.ok());
    EXPECT_NE(u.error().find("invalid development URL"), std::string::npos);
  }
}

}  // namespace
