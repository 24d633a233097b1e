#include "soniox/connection.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "soniox/token_reply.hpp"
#include "util/diag.hpp"
#include "util/json_strict.hpp"

namespace soniox {

namespace asio = boost::asio;

namespace {

std::atomic<std::int64_t> retry_base_ms{500};
// A maker's service that never answers would otherwise hold the start for ever.
std::atomic<std::int64_t> key_request_timeout_ms{30'000};

// Ends the pair at the first operation that fails (or is lost to an exception).
struct FirstFailure {
  template <class A>
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const std::optional<util::Result<A>>& r) const {
    return (e || !r || !r->ok()) ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

template <class T>
asio::awaitable<std::optional<util::Result<T>>> wrapped(asio::awaitable<util::Result<T>> op) {
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<util::Result<std::string>> fetch_soniox_token(std::string user_key,
                                                              std::optional<std::string> service_base) {
  if (!service_base) co_return user_key;
  net::HttpClient client(net::HttpOptions{.timeout = std::chrono::milliseconds(key_request_timeout_ms.load())});
  net::HttpRequest request{"POST", *service_base + "/v1/soniox/token", {{"Authorization", "Bearer " + user_key}}, {}};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return util::err(fmt::format("Failed to fetch Soniox token: {}", response.error()));
  const unsigned status = response->status();
  auto body = co_await response->text();
  if (status >= 200 && status <= 299) {
    if (!body) co_return util::err(fmt::format("Failed to parse Soniox token response: {}", body.error()));
    auto token = read_token_reply(*body);
    if (!token) co_return util::err(fmt::format("Failed to parse Soniox token response: {}", token.error()));
    co_return std::move(*token);
  }
  if (status == 429) co_return util::err("STT quota exceeded. Please try again later.");
  co_return util::err(fmt::format("Soniox token error {}: {}", status, body ? *body : std::string()));
}

void set_connect_retry_base_wait(std::chrono::milliseconds base) { retry_base_ms = base.count(); }

void set_key_request_timeout(std::chrono::milliseconds bound) { key_request_timeout_ms = bound.count(); }

asio::awaitable<util::Result<net::WsConnection>> connect_with_retry(std::string url, std::uint32_t attempts) {
  std::string last_error;
  for (std::uint32_t k = 0; k < attempts; ++k) {
    auto conn = co_await net::ws_connect(url);
    if (conn) co_return std::move(*conn);
    last_error = conn.error();
    // An abandoned connect (the key fetch failed first) ends here without a word.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return util::err("WebSocket connection abandoned");
    if (k + 1 >= attempts) break;
    util::diagf("[Orvane] WS connect attempt {}/{} failed: {}", k + 1, attempts, last_error);
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(retry_base_ms.load() << std::min<std::uint32_t>(k, 20)));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return util::err(fmt::format("WebSocket connection failed after {} attempts: {}", attempts, last_error));
}

namespace {

using KeyAndConnection = util::Result<std::pair<std::string, net::WsConnection>>;

// The pair as a parallel group, run on the strand that launched it.
asio::awaitable<std::optional<KeyAndConnection>> pair_on_strand(std::string user_key,
                                                                std::optional<std::string> service_base,
                                                                std::string url, std::uint32_t attempts) {
  auto strand = co_await asio::this_coro::executor;
  auto [order, key_ex, key, conn_ex, conn] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(strand, wrapped(fetch_soniox_token(std::move(user_key), std::move(service_base))),
                         asio::deferred),
          asio::co_spawn(strand, wrapped(connect_with_retry(std::move(url), attempts)), asio::deferred))
          .async_wait(FirstFailure{}, asio::use_awaitable);
  // The operation that finished first decides when it failed; the other one was cancelled by it.
  for (std::size_t which : order) {
    if (which == 0 && key && !key->ok()) co_return util::err(key->error());
    if (which == 1 && conn && !conn->ok()) co_return util::err(conn->error());
  }
  if (!key || !conn) co_return util::err("Speech connection set-up was interrupted");
  co_return std::pair{std::move(**key), std::move(**conn)};
}

}  // namespace

asio::awaitable<KeyAndConnection> fetch_token_and_connect(std::string user_key,
                                                          std::optional<std::string> service_base, std::string url,
                                                          std::uint32_t attempts) {
  // NOTE: Asio's cancellation is not thread-safe, and a spawned child cancelled before it has begun throws
  // outside any handler (a key request that fails before any I/O did that to the connect). So the group is
  // launched from its own strand: both children start there, one after the other, before either can
  // finish, and the failure of one cancels the other there.
  auto strand = asio::make_strand(net::runtime_executor());
  co_return std::move(*co_await asio::co_spawn(
      strand, pair_on_strand(std::move(user_key), std::move(service_base), std::move(url), attempts),
      asio::use_awaitable));
}

std::vector<std::string> speech_lang_to_hints(std::string_view speech_lang) {
  if (speech_lang.empty() || speech_lang == "multi") return {};
  return {translation_target_code(speech_lang)};
}

std::string translation_target_code(std::string_view requested) {
  return std::string(requested.substr(0, requested.find('-')));
}

nlohmann::json build_soniox_config(const std::string& speech_key, const std::vector<std::string>& hints,
                                   const std::optional<std::string>& target,
                                   const std::vector<std::string>& context_terms,
                                   const std::vector<std::pair<std::string, std::string>>& translation_terms,
                                   const std::optional<std::string>& general_context, bool diarization) {
  // nlohmann::json keeps object keys in a std::map, so they come out in byte order whatever the insertion order.
  nlohmann::json config = nlohmann::json::object();
  config["api_key"] = speech_key;
  config["model"] = "stt-rt-v5";
  config["audio_format"] = "pcm_s16le";
  config["sample_rate"] = 16000;
  config["num_channels"] = 1;
  config["enable_endpoint_detection"] = true;
  config["enable_language_identification"] = true;
  config["max_endpoint_delay_ms"] = 1200;
  if (!hints.empty()) {
    config["language_hints"] = hints;
    config["language_hints_strict"] = true;
  }
  if (target) config["translation"] = {{"target_language", *target}, {"type", "one_way"}};
  if (diarization) config["enable_speaker_diarization"] = true;

  nlohmann::json context = nlohmann::json::object();
  if (general_context) {
    auto general = util::parse_strict(*general_context);
    if (general && general->is_array() && !general->empty()) context["general"] = std::move(*general);
  }
  if (!context_terms.empty()) context["terms"] = context_terms;
  if (target && !translation_terms.empty()) {
    auto pairs = nlohmann::json::array();
    for (const auto& [source, to] : translation_terms) pairs.push_back({{"source", source}, {"target", to}});
    context["translation_terms"] = std::move(pairs);
  }
  if (!context.empty()) config["context"] = std::move(context);
  return config;
}

}  // namespace soniox
