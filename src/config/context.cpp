/*
 * Turns the compiled-in configuration into the context the shell starts from, checking parts that
 * are kept as text. `build_context` parses the version and the development URL, then adds the
 * window, assets, capability and plugin settings; the first error is returned and the partly
 * filled context is dropped. `build_capability` also reads the endpoint settings, so those have to
 * be settled before it is called.
 */
#include "config/context.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <charconv>

#include "config/app.conf.hpp"
#include "config/assets.hpp"
#include "config/capability.hpp"
#include "net/endpoints.hpp"
#include "config/window_icon.hpp"

namespace config {
namespace {

// Accepts digits only, without a leading zero: `0` and `10` pass, `01` fails. A number too large
// for 64 bits makes `from_chars` report an error, and `3x` fails because parsing stops before the
// end.
bool numeric_identifier(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Each part between dots needs at least one character, so `rc.1` passes while `rc..1` and `rc.`
// fail; in the last case the search resumes at the end of the text and finds an empty part.
bool dotted_identifiers(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t start = 0;;) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

shell::WindowConfig main_window() {
  namespace m = data::main_window;
  shell::WindowConfig w;
  w.label = std::string(m::kLabel);
  w.create = m::kCreate;
  w.url = std::string(m::kUrl);
  w.size = {m::kWidth, m::kHeight};
  w.min_size = shell::Size{m::kMinWidth, m::kMinHeight};
  w.title = std::string(m::kTitle);
  w.hidden_title = m::kHiddenTitle;
  w.title_bar_style = m::kOverlayTitleBar ? shell::TitleBarStyle::Overlay : shell::TitleBarStyle::Visible;
  w.traffic_light_position = shell::Position{m::kTrafficLightX, m::kTrafficLightY};
  w.transparent = m::kTransparent;
  w.theme = m::kDarkTheme ? shell::Theme::Dark : shell::Theme::Light;
  return w;
}

}  // namespace

// Build metadata is cut off before the pre-release because it may itself contain a hyphen:
// `1.2.3+a-b` has no pre-release. `1.4.0-rc.1+b7` gives build `b7`, pre-release `rc.1` and core
// `1.4.0`.
util::Result<shell::Version> parse_version(std::string_view text) {
  shell::Version v;
  auto core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!dotted_identifiers(v.build)) return util::err(fmt::format("invalid version `{}`: bad build metadata", text));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!dotted_identifiers(v.pre)) return util::err(fmt::format("invalid version `{}`: bad pre-release", text));
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    auto part = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos) || !numeric_identifier(part, *parts[i]))
      return util::err(fmt::format("invalid version `{}`: expected MAJOR.MINOR.PATCH", text));
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

util::Result<shell::Url> parse_dev_url(std::string_view text) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return util::err(fmt::format("invalid development URL `{}`: {}", text, u.error().message()));
  shell::Url out;
  out.scheme = std::string(u->scheme());
  if (out.scheme != "http" && out.scheme != "https")
    return util::err(fmt::format("invalid development URL `{}`: not http or https", text));
  out.host = std::string(u->encoded_host());
  if (out.host.empty() || !u->has_port()) return util::err(fmt::format("invalid development URL `{}`: no host and port", text));
  out.port = u->port_number();
  out.path = std::string(u->encoded_path());
  return out;
}

util::Result<shell::Capability> build_capability() {
  namespace d = data::capability;
  shell::Capability c;
  for (auto pattern : d::kWindows) {
    if (auto r = shell::check_label_pattern(pattern); !r) return std::move(r).take_error();
    c.windows.emplace_back(pattern);
  }
  c.local_pages_only = d::kLocalPagesOnly;
  for (auto& facility : d::kGranted) {
    auto& ops = c.operations[std::string(facility.name)];
    for (auto op : facility.operations) ops.emplace(op);
  }
  // Trailing slashes are dropped so that the path pattern joins the same way with or without them:
  // a base ending in `host//` is cut back to `host`.
  auto base = net::endpoints().anthropic_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  c.scopes["http"] = {base + std::string(d::kHttpScopePaths)};
  c.scopes["opener"] = {std::begin(d::kOpenerScope), std::end(d::kOpenerScope)};
  return c;
}

util::Result<shell::Context> build_context() {
  shell::Context c;
  c.product_name = std::string(data::kProductName);
  c.version_text = std::string(data::kVersion);
  auto version = parse_version(data::kVersion);
  if (!version) return std::move(version).take_error();
  c.version = *version;
  c.identifier = std::string(data::kIdentifier);
  // Takes the parsed version, so it has to follow the assignment to `c.version`.
  c.package = {c.product_name, c.version};
  c.frontend_dist = std::string(data::kFrontendDist);
  auto dev = parse_dev_url(data::kDevUrl);
  if (!dev) return std::move(dev).take_error();
  c.dev_url = std::move(*dev);
  for (auto icon : data::kBundleIcons) c.bundle_icons.emplace_back(icon);
  auto rgba = window_icon_rgba();
  c.default_window_icon = {kWindowIconSize, kWindowIconSize, {rgba.begin(), rgba.end()}};
  c.windows.push_back(main_window());
  c.csp = std::string(data::kCsp);
  // Only the address is stored, so the table has to outlive the context.
  c.assets = &asset_table();
  auto capability = build_capability();
  if (!capability) return std::move(capability).take_error();
  c.capability = std::move(*capability);
  nlohmann::ordered_json schemes = nlohmann::ordered_json::array();
  for (auto s : data::kDeepLinkSchemes) schemes.push_back(std::string(s));
  // nlohmann reads a braced list of pairs that each start with a string as an object, and other
  // braced lists as arrays. `endpoints` therefore becomes an array of one string, and `desktop`
  // below an object holding `schemes`.
  c.plugins["updater"] = {{"endpoints", {std::string(data::kUpdaterEndpoint)}},
                          {"pubkey", std::string(data::kUpdaterPubkey)}};
  c.plugins["deep-link"] = {{"desktop", {{"schemes", schemes}}}};
  return c;
}

}  // namespace config
