#include "voice_typing/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/device_thread.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "net/websocket.hpp"
#include "soniox/token_reply.hpp"
#include "util/diag.hpp"
#include "voice_typing/connection_tasks.hpp"
#include "voice_typing/dictation.hpp"
#include "voice_typing/microphone.hpp"
#include "voice_typing/warm_conn.hpp"

namespace voice_typing {
namespace {

namespace asio = boost::asio;
using shell::CommandResult;

// What the key request and the connect gave; neither is set when the limit passed first.
struct Opened {
  bool timed_out = false;
  std::optional<util::Result<std::string>> key;
  std::optional<util::Result<net::WsConnection>> connection;
};

template <class T>
asio::awaitable<std::optional<util::Result<T>>> wrapped(asio::awaitable<util::Result<T>> op) {
  co_return co_await std::move(op);
}

template <class T>
util::Result<T> finished(std::exception_ptr e, std::optional<util::Result<T>> r) {
  if (e || !r) return util::err("interrupted");
  return std::move(*r);
}

// How much longer than the caller's limit each operation may take by itself, so the caller's limit always
// comes first.
constexpr std::chrono::seconds kOwnBoundMargin{1};

// Both operations to the end, side by side on the caller's strand. Each has a bound of its own a little past
// `limit`, so that one abandoned by the caller still ends.
asio::awaitable<Opened> key_and_connect(std::optional<std::string> proxy_url, std::string api_key,
                                        std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  const std::chrono::milliseconds bound = limit + kOwnBoundMargin;
  net::WsOptions options;
  options.connect_timeout = bound;
  options.handshake_timeout = bound;
  options.idle_timeout = vt_timings().idle;
  auto [order, key_error, key, connect_error, connection] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, wrapped(fetch_token(std::move(proxy_url), std::move(api_key), bound)), asio::deferred),
          asio::co_spawn(ex, wrapped(net::ws_connect(net::endpoints().speech_url, options)), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  Opened opened;
  opened.key = finished(key_error, std::move(key));
  opened.connection = finished(connect_error, std::move(connection));
  co_return opened;
}

// The pair under the limit, on the caller's strand. When the limit passes first the pair is left to end
// by its own bounds and its results are dropped: nothing is cancelled across threads.
asio::awaitable<Opened> key_and_connect_within(std::optional<std::string> proxy_url, std::string api_key,
                                              std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  struct Race {
    explicit Race(const asio::any_io_executor& ex, std::chrono::milliseconds limit) : timer(ex, limit) {}
    asio::steady_timer timer;
    std::optional<Opened> opened;
  };
  auto race = std::make_shared<Race>(ex, limit);
  asio::co_spawn(ex, key_and_connect(std::move(proxy_url), std::move(api_key), limit),
                 [race](std::exception_ptr e, Opened opened) {
                   if (!e) race->opened = std::move(opened);
                   race->timer.cancel();
                 });
  (void)co_await race->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (race->opened) co_return std::move(*race->opened);
  Opened late;
  late.timed_out = true;
  co_return late;
}

// Whether the caller runs on a strand, such as the one that orders a group's commands.
bool on_strand(const asio::any_io_executor& ex) { return ex.target<asio::strand<asio::any_io_executor>>() != nullptr; }

// Opening a device may block for as long as the device likes, so it never runs on a strand: the strand's next
// command (the release of this very press) would wait behind it.
asio::awaitable<util::Result<MicStream>> open_mic(util::Sender<AudioChunk> sender, RunningFlag running,
                                                  std::optional<std::string> device_name) {
  if (!on_strand(co_await asio::this_coro::executor))
    co_return start_mic(std::move(sender), std::move(running), std::move(device_name));
  std::optional<util::Result<MicStream>> opened;
  co_await net::on_device_thread(
      [&] { opened = start_mic(std::move(sender), std::move(running), std::move(device_name)); });
  co_return std::move(*opened);
}

// Releasing a stream may block too: from a strand it is left to the device thread, and the caller goes on.
asio::awaitable<void> release(Dictation::Capture capture) {
  if (!on_strand(co_await asio::this_coro::executor)) {
    release_capture(capture);
    co_return;
  }
  auto held = std::make_shared<Dictation::Capture>(std::move(capture));
  net::post_to_device_thread([held] { release_capture(*held); });
}

// Undoes what a start made once its microphone opened, unless a stop took it first, and reports the failure.
asio::awaitable<CommandResult> fail(const shell::AppHandle& app, std::uint64_t session_id, std::string message) {
  if (auto capture = dictation().cleanup(session_id)) co_await release(std::move(*capture));
  emit_state(app, "error", message, session_id);
  co_return util::err(std::move(message));
}

// The stop of the running dictation, or only of `only` (the watchdog's) while that one runs.
asio::awaitable<void> stop_dictation(shell::AppHandle app, std::optional<std::uint64_t> only) {
  auto stopped = dictation().stop(only);
  if (!stopped) co_return;
  if (only) util::diagf("[VT] watchdog: session {} held past {}s — forcing stop", *only, kWatchdogSeconds);
  const std::uint64_t session_id = stopped->session_id;
  // Its connection reports its "stopped" once the service has confirmed the end of its audio: after its
  // `Finalize`, or, when the queue was full, after the audio queue closes with the capture released. One on
  // its way to a new connection is reported there. Otherwise it never reached a connection (its start sends
  // what it captured and finalizes it), or its connection has ended.
  const bool on_connection = stopped->in_transit || (stopped->listening && stopped->finalize &&
                                                     *stopped->finalize != util::SendStatus::Closed);
  co_await release(std::move(stopped->capture));
  if (!on_connection) emit_state(app, "stopped", std::nullopt, session_id);
}

}  // namespace

asio::awaitable<util::Result<std::string>> fetch_token(std::optional<std::string> proxy_url, std::string api_key,
                                                       std::optional<std::chrono::milliseconds> bound) {
  if (!proxy_url) co_return api_key;
  net::HttpClient client(net::HttpOptions{.timeout = bound});
  net::HttpRequest request{"POST", *proxy_url + "/v1/soniox/token", {{"Authorization", "Bearer " + api_key}}, {}};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return util::err(fmt::format("token fetch: {}", response.error()));
  const unsigned status = response->status();
  auto body = co_await response->text();
  if (status < 200 || status > 299)
    co_return util::err(fmt::format("Soniox token error {}: {}", status, body ? *body : std::string()));
  if (!body) co_return util::err(fmt::format("token parse: {}", body.error()));
  auto token = soniox::read_token_reply(*body);
  if (!token) co_return util::err(fmt::format("token parse: {}", token.error()));
  co_return std::move(*token);
}

nlohmann::json build_config(const std::string& speech_key, std::string_view lang) {
  // nlohmann::json keeps object keys in a std::map, so they come out in byte order.
  nlohmann::json config = nlohmann::json::object();
  config["api_key"] = speech_key;
  config["audio_format"] = "pcm_s16le";
  config["enable_endpoint_detection"] = true;
  config["enable_language_identification"] = true;
  if (!lang.empty() && lang != "multi") {
    config["language_hints"] = nlohmann::json::array({std::string(lang.substr(0, lang.find('-')))});
    config["language_hints_strict"] = true;
  }
  config["max_endpoint_delay_ms"] = 1200;
  config["model"] = "stt-rt-v5";
  config["num_channels"] = 1;
  config["sample_rate"] = 16000;
  return config;
}

asio::awaitable<CommandResult> start_voice_typing(shell::Args args, shell::AppHandle app) {
  auto claim = dictation().claim(app);
  if (!claim) co_return util::err("Voice typing already running");
  const std::uint64_t session_id = claim->session_id;

  auto [audio_tx, audio_rx] = util::make_queue<AudioChunk>(kAudioQueueCapacity);
  auto audio = std::make_shared<util::Receiver<AudioChunk>>(std::move(audio_rx));
  auto mic = co_await open_mic(audio_tx, claim->running, args.opt_str("deviceId"));
  if (!mic) co_return co_await fail(app, session_id, mic.error());
  // A stop that came while the microphone opened found no stream to release: this start releases its own.
  if (auto refused = dictation().keep_capture(session_id, {std::move(*mic), std::move(audio_tx)}))
    co_await release(std::move(*refused));
  // Every dictation whose microphone started gets its watchdog; on the warm path it is started once the
  // press has been answered, since starting a task wakes a worker thread and the watchdog sleeps anyway.
  const auto watch = [&app, session_id] { net::spawn(watchdog_task(app, session_id), "dictation watchdog"); };

  const std::string lang = args.opt_str("speechLang").value_or("multi");

  if (auto warm = vt_warm_conn_slot().reusable(lang)) {
    // Refused as closed, the pump has ended; as full, the connection is behind (a service that stopped
    // reading): either way the dictation opens a connection of its own rather than wait.
    if (dictation().hand_over(app, session_id, *warm, audio) == util::SendStatus::Sent) {
      util::diagf("[VT] conn reuse for session {}", session_id);
      watch();
      co_return shell::null_reply();
    }
  }
  watch();

  const auto strand = asio::make_strand(net::runtime_executor());
  Opened opened = co_await asio::co_spawn(
      strand, key_and_connect_within(args.opt_str("proxyUrl"), args.str("apiKey"), vt_timings().connect_limit),
      asio::use_awaitable);
  if (opened.timed_out)
    co_return co_await fail(app, session_id,
                            fmt::format("Connection timeout after {}s — check your network", kConnectLimitSeconds));
  if (!*opened.key) co_return co_await fail(app, session_id, opened.key->error());
  if (!*opened.connection)
    co_return co_await fail(app, session_id, fmt::format("Soniox WS connect: {}", opened.connection->error()));
  auto connection = std::move(**opened.connection);
  std::string speech_key = std::move(**opened.key);
  const std::string config = build_config(speech_key, lang).dump();
  if (auto sent = co_await connection.sender.send_text(config); !sent)
    co_return co_await fail(app, session_id, fmt::format("Soniox config send: {}", sent.error()));

  const std::uint64_t conn_id = VT_CONN_ID.fetch_add(1) + 1;
  auto [commands_tx, commands_rx] = util::make_queue<ConnCmd>(kCommandQueueCapacity);
  auto pending = std::make_shared<PendingSessions>();
  pending->push_back(session_id, audio);
  // Stopped while the connection was being opened, what it captured is sent and finalized like any other.
  (void)dictation().opened(app, session_id, WarmConn{lang, std::move(commands_tx), conn_id, session_id});
  util::diagf("[VT] conn {} open (lang={}) for session {}", conn_id, lang, session_id);

  net::spawn(pump_task(std::move(connection.sender), session_id, std::move(audio), std::move(commands_rx), pending,
                       conn_id, ConnOrigin{app, lang, std::move(speech_key)}),
             "dictation pump");
  net::spawn(reader_task(app, std::move(pending), std::move(connection.receiver), conn_id), "dictation reader");
  co_return shell::null_reply();
}

asio::awaitable<CommandResult> stop_voice_typing(shell::Args, shell::AppHandle app) {
  co_await do_stop(std::move(app));
  co_return shell::null_reply();
}

asio::awaitable<void> do_stop(shell::AppHandle app) { co_await stop_dictation(std::move(app), std::nullopt); }

asio::awaitable<void> watchdog_task(shell::AppHandle app, std::uint64_t session_id) {
  asio::steady_timer timer(co_await asio::this_coro::executor, vt_timings().watchdog);
  co_await timer.async_wait(asio::use_awaitable);
  co_await stop_dictation(std::move(app), session_id);
}

}  // namespace voice_typing
