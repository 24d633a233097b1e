#pragma once
// The application's built-in configuration, as literals the build compiles in. The context builder
// (src/config) turns them into the application context once per process.
#include <string_view>

namespace config::data {

inline constexpr std::string_view kProductName = "Orvane";
inline constexpr std::string_view kVersion = "1.1.5";
inline constexpr std::string_view kIdentifier = "com.brenholt.orvane";

// Build settings.
inline constexpr std::string_view kFrontendDist = "../dist";
inline constexpr std::string_view kDevUrl = "http://localhost:5174/index-desktop.html";
inline constexpr std::string_view kBundleIcons[] = {"icons/icon.icns", "icons/icon.png"};

// The one window the shell opens by itself; every other window property keeps the shell's default.
namespace main_window {
inline constexpr std::string_view kLabel = "main";
inline constexpr bool kCreate = true;
inline constexpr std::string_view kUrl = "index.html";
inline constexpr double kWidth = 1200, kHeight = 800;
inline constexpr double kMinWidth = 640, kMinHeight = 440;
inline constexpr std::string_view kTitle = "";
inline constexpr bool kHiddenTitle = true;
inline constexpr bool kOverlayTitleBar = true;
inline constexpr double kTrafficLightX = 14, kTrafficLightY = 30;
inline constexpr bool kTransparent = true;
inline constexpr bool kDarkTheme = true;
}  // namespace main_window

inline constexpr std::string_view kCsp =
    "default-src 'self' blob: data: media:; script-src 'self' 'unsafe-eval'; connect-src 'self' https: wss:; "
    "img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline';";

// Plugin settings. NOTE: the updater's endpoint and key belong to the maker's release infrastructure.
// These are placeholders of the right shape: a host under the reserved ".invalid" domain and the Base64
// text of a minisign public-key file whose key bytes are all zero, which verifies no real signature.
inline constexpr std::string_view kUpdaterEndpoint = "https://releases.orvane.invalid/latest.json";
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IFBMQUNFSE9MREVSMDAwMDAKUldRQUFBQUFBQUFBQUFBQUFB"
    "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK";
inline constexpr std::string_view kDeepLinkSchemes[] = {"orvane"};

}  // namespace config::data
