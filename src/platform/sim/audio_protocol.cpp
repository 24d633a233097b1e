/*
 * Turns JSON requests into calls on the simulated audio and system-audio hosts, and their outcomes
 * into JSON answers. An action reads its members through a Fields reader, which keeps the first
 * fault and hands out fallbacks after it, so several members can be read before one check of ok().
 * No host is touched until the whole request has passed. The two feeding actions answer through
 * their callback: at once for a faulty request, otherwise when the host reports the delivery.
 */
#include "platform/sim/audio_protocol.hpp"

#include <fmt/format.h>
#include <limits>
#include <optional>
#include <string>

#include "platform/sim/audio_sim.hpp"
#include "platform/sim/system_audio_sim.hpp"
#include "util/base64.hpp"
#include "util/echo.hpp"

namespace platform::sim {

namespace {

using nlohmann::json;

// Reads the members of one request object; the first faulty member gives the error.
class Fields {
 public:
  // Keeps a view of the action and a reference to the object, so both must outlive the reader. The
  // path in `where` leads the message: "devices[2]" with the key "channels" reads "audio.devices:
  // devices[2].channels ...", and an empty key drops the dot.
  Fields(std::string_view action, const json& object, std::string where = {})
      : action_(action), object_(object), where_(std::move(where)) {
    if (!object_.is_object()) fail("", "must be an object");
  }

  bool ok() const { return !error_; }
  // Call it only when ok() is false: it reads the stored text unchecked.
  util::Error error() const { return util::err(*error_); }

  std::optional<std::string> opt_string(std::string_view key) {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return fail(key, "must be a string or null"), std::nullopt;
    return v->get<std::string>();
  }

  std::string string(std::string_view key) {
    // An empty string counts as given; an absent or null member is refused.
    auto v = opt_string(key);
    if (!v && ok()) fail(key, "is required");
    return v.value_or("");
  }

  bool boolean(std::string_view key, bool fallback) {
    const json* v = find(key);
    if (!v) return fallback;
    if (!v->is_boolean()) return fail(key, "must be a boolean"), fallback;
    return v->get<bool>();
  }

  std::uint64_t number(std::string_view key, std::uint64_t fallback, std::uint64_t max) {
    const json* v = find(key);
    if (!v) return fallback;
    // JSON built from a C++ int is signed even when it is not negative, so both integer kinds
    // pass. 3.0 is a float and is refused.
    const bool whole = v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0);
    if (!whole || v->get<std::uint64_t>() > max) {
      return fail(key, fmt::format("must be a whole number from 0 to {}", max)), fallback;
    }
    return v->get<std::uint64_t>();
  }

  const json* array(std::string_view key) {
    const json* v = find(key);
    if (!v || !v->is_array()) return fail(key, "must be an array"), nullptr;
    return v;
  }

  std::vector<std::uint8_t> base64(std::string_view key) {
    auto text = string(key);
    if (!ok()) return {};
    auto bytes = util::base64_decode(text);
    if (!bytes) return fail(key, "is not valid Base64"), std::vector<std::uint8_t>{};
    return std::move(*bytes);
  }

 private:
  // Null and absent look alike to the getters. After a fault nothing is looked up any more, which
  // also keeps the search off a request that is not an object.
  const json* find(std::string_view key) {
    if (!ok()) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void fail(std::string_view key, std::string_view what) {
    if (error_) return;
    error_ = fmt::format("{}: {}{}{} {}", action_, where_, (!where_.empty() && !key.empty()) ? "." : "", key, what);
  }

  std::string_view action_;
  const json& object_;
  std::string where_;
  std::optional<std::string> error_;
};

}  // namespace

Answer audio_devices(const json& request) {
  Fields f("audio.devices", request);
  const json* list = f.array("devices");
  auto enumerate_error = f.opt_string("enumerate_error");
  // A faulty array leaves `list` null, so this check has to come before the loop.
  if (!f.ok()) return f.error();
  std::vector<audio::sim::DeviceSpec> specs;
  for (std::size_t i = 0; i < list->size(); ++i) {
    Fields d("audio.devices", (*list)[i], fmt::format("devices[{}]", i));
    audio::sim::DeviceSpec spec;
    spec.name = d.string("name");
    // The upper limits make the narrowing casts lossless: 65536 channels is refused here instead
    // of becoming 0.
    spec.channels = static_cast<std::uint16_t>(d.number("channels", 1, std::numeric_limits<std::uint16_t>::max()));
    spec.rate = static_cast<std::uint32_t>(d.number("rate", 48000, std::numeric_limits<std::uint32_t>::max()));
    const auto format_name = d.opt_string("format").value_or("f32");
    spec.input = d.boolean("input", true);
    spec.is_default = d.boolean("default", false);
    spec.name_error = d.opt_string("name_error");
    spec.config_error = d.opt_string("config_error");
    spec.build_error = d.opt_string("build_error");
    spec.play_error = d.opt_string("play_error");
    if (!d.ok()) return d.error();
    auto format = audio::parse_sample_format(format_name);
    if (!format) {
      return util::err(fmt::format("audio.devices: devices[{}].format '{}' is unknown", i, util::echo(format_name)));
    }
    spec.format = *format;
    specs.push_back(std::move(spec));
  }
  // Reached only when each entry was valid, so a request with one bad device leaves the installed
  // set as it was.
  audio::sim::host()->set_devices(std::move(specs), std::move(enumerate_error));
  return json::object();
}

void audio_feed(const json& request, AnswerCallback done) {
  Fields f("audio.feed", request);
  auto device = f.string("device");
  auto pcm = f.base64("pcm_b64");
  const auto buffer_frames = f.number("buffer_frames", 512, 1u << 20);
  const auto pace = f.number("pace", 1, 1);
  // The reader's range starts at 0, so the lower bound needs its own check.
  if (f.ok() && buffer_frames == 0) return done(util::err("audio.feed: buffer_frames must be at least 1"));
  if (!f.ok()) return done(f.error());
  audio::sim::host()->feed(std::move(device), std::move(pcm), buffer_frames,
                           pace == 1 ? audio::sim::Pace::RealTime : audio::sim::Pace::Immediate,
                           [done = std::move(done)](std::uint64_t delivered) {
                             done(json{{"delivered_frames", delivered}});
                           });
}

Answer audio_unplug(const json& request) {
  Fields f("audio.unplug", request);
  auto device = f.string("device");
  if (!f.ok()) return f.error();
  return json{{"stopped_streams", audio::sim::host()->unplug(device)}};
}

Answer system_audio(const json& request) {
  Fields f("system_audio", request);
  // Starts from fresh settings on each request: a member left out goes back to its default instead
  // of keeping its earlier value.
  system_audio::sim::Settings settings;
  settings.permission = f.boolean("permission", true);
  settings.displays = static_cast<std::uint32_t>(f.number("displays", 1, 64));
  settings.start_error = f.opt_string("start_error");
  if (!f.ok()) return f.error();
  system_audio::sim::configure(std::move(settings));
  return json::object();
}

void system_audio_feed(const json& request, AnswerCallback done) {
  Fields f("system_audio.feed", request);
  const bool no_list = f.boolean("no_buffer_list", false);
  std::optional<std::vector<system_audio::sim::FedBuffer>> list;
  if (!no_list) {
    const json* buffers = f.array("buffers");
    // Also catches a `no_buffer_list` of the wrong type, which has fallen back to false. An empty
    // array passes and gives a list without buffers, unlike the unset list of `no_buffer_list`.
    if (!f.ok()) return done(f.error());
    list.emplace();
    for (std::size_t i = 0; i < buffers->size(); ++i) {
      Fields b("system_audio.feed", (*buffers)[i], fmt::format("buffers[{}]", i));
      system_audio::sim::FedBuffer fed;
      fed.channels = static_cast<std::uint32_t>(b.number("channels", 1, std::numeric_limits<std::uint32_t>::max()));
      // The first read only asks whether there is text, since base64() would refuse an absent
      // member. One of the wrong type skips the decoding but is still reported by the check below.
      if (b.opt_string("data_b64")) fed.data = b.base64("data_b64");
      if (!b.ok()) return done(b.error());
      list->push_back(std::move(fed));
    }
  }
  if (!f.ok()) return done(f.error());
  system_audio::sim::feed(std::move(list), [done = std::move(done)](std::size_t streams) {
    done(json{{"delivered_streams", streams}});
  });
}

}  // namespace platform::sim
