/*
 * Plays a scriptable HTTP server over plain or TLS streams. serve_stream reads the requests of a
 * connection one after another, records each and sends the Reply that answer picks. control
 * changes the scripted replies and returns the recorded requests, so a route must be set before
 * the request it is meant for. Routes, records and settings belong to the HttpPeer and are shared
 * by all its connections.
 */
#include "http_peer.hpp"

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <set>
#include <vector>

namespace peers {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

// A scripted answer with its timing and the ways it can break off. serve_stream uses body only
// when events is empty.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // When not empty, the body is sent chunked, one element a chunk, as server-sent events.
  std::vector<std::string> events;
  int delay_ms = 0;        // before the head
  int event_delay_ms = 0;  // between events
  bool hang = false;       // never answer
  // With events: after this many, close the connection without the closing chunk (cut_after), or send
  // nothing more and keep the connection open (stall_after; 0 stalls right after the head).
  int cut_after = -1;
  int stall_after = -1;
  std::vector<int> interim;  // interim responses (1xx) sent before the answer, unasked
};

Reply reply_from(const json& j) {
  Reply r;
  r.status = j.value("status", 200);
  // The default type follows the presence of events, even of an empty list, which is then answered
  // with the plain body.
  r.content_type = j.value("content_type", j.contains("events") ? "text/event-stream" : "application/json");
  if (j.contains("body")) r.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  if (j.contains("events")) r.events = j["events"].get<std::vector<std::string>>();
  r.delay_ms = j.value("delay_ms", 0);
  r.event_delay_ms = j.value("event_delay_ms", 0);
  r.hang = j.value("hang", false);
  r.cut_after = j.value("cut_after", -1);
  r.stall_after = j.value("stall_after", -1);
  if (j.contains("interim")) r.interim = j["interim"].get<std::vector<int>>();
  return r;
}

std::string_view reason(int status) { return http::obsolete_reason(static_cast<http::status>(status)); }

std::string sse(const json& data) { return "data: " + data.dump() + "\n\n"; }

std::string text_delta(const std::string& text) {
  return sse({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

// Decodes '+' and percent escapes: "a%20b+c" gives "a b c". A '%' without two hex digits after it
// stays as it is, so "50%" is unchanged and std::stoi never sees a bad digit.
std::string decode_query_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Names are not decoded, a part without '=' is dropped and the last of equal names wins:
// "/x?a=1&b&a=2" gives only a = 2.
std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) out[std::string(pair.substr(0, eq))] = decode_query_value(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

class HttpPeer final : public Peer {
 public:
  // The kind "maker" starts with fixed routes, which a route command can replace. "messages" and
  // "translate" get their replies from answer instead; another kind answers 404 until routes are
  // set.
  HttpPeer(asio::io_context& io, std::string kind) : io_(io), kind_(std::move(kind)) {
    if (kind_ == "maker") {
      routes_["/v1/soniox/token"] = reply_from({{"body", {{"token", "speech-key-1"}}}});
      routes_["/v1/llm/ask"] =
          reply_from({{"events", {text_delta("Hello"), text_delta(" there."), sse({{"type", "message_stop"}})}}});
      routes_["/v1/llm/digest"] = reply_from({{"body", {{"summary", "A short digest."}}}});
    }
  }

  asio::awaitable<void> serve(PlainStream& s) override { co_await serve_stream(s); }
  asio::awaitable<void> serve(TlsStream& s) override { co_await serve_stream(s); }

  json control(const json& cmd) override {
    const std::string name = cmd.value("cmd", "");
    if (name == "route") {
      const auto path = cmd.at("path").get<std::string>();
      // A once reply joins a queue for its path, and several are used in the order sent; a lasting
      // one replaces the path's route.
      if (cmd.value("once", false))
        once_routes_[path].push_back(reply_from(cmd));
      else
        routes_[path] = reply_from(cmd);
      return {{"ok", true}};
    }
    if (name == "requests") return {{"ok", true}, {"requests", requests_}};
    if (name == "messages") {
      if (cmd.contains("unavailable")) unavailable_ = cmd["unavailable"].get<std::set<std::string>>();
      if (cmd.contains("pieces")) pieces_ = cmd["pieces"].get<std::vector<std::string>>();
      return {{"ok", true}};
    }
    if (name == "translate") {
      if (cmd.contains("reply")) translate_reply_ = cmd["reply"];
      translate_delay_ms_ = cmd.value("delay_ms", translate_delay_ms_);
      return {{"ok", true}};
    }
    return {{"ok", false}, {"error", fmt::format("unknown command \"{}\"", name)}};
  }

 private:
  // Scripted replies come before the built-in ones: first the once queue, then routes_, then the
  // handler for the kind. The path is matched without its query, which translate still needs and
  // so gets the full target.
  Reply answer(const http::request<http::string_body>& req) {
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    // A queue stays in the map when used up, so its emptiness is checked too and the request falls
    // through to routes_.
    if (auto it = once_routes_.find(path); it != once_routes_.end() && !it->second.empty()) {
      Reply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (auto it = routes_.find(path); it != routes_.end()) return it->second;
    if (kind_ == "messages" && path == "/v1/messages") return messages(req.body());
    if (kind_ == "translate" && path == "/translate_a/single") return translate(target);
    return reply_from({{"status", 404}, {"body", "not found"}, {"content_type", "text/plain"}});
  }

  Reply messages(const std::string& body) {
    // With exceptions off, a bad body parses to a discarded value, which is no object: the model
    // is then "" and the answer is not streamed.
    auto request = json::parse(body, nullptr, false);
    const std::string model = request.is_object() ? request.value("model", "") : "";
    if (unavailable_.count(model))
      return reply_from({{"status", 404},
                         {"body",
                          {{"type", "error"},
                           {"error", {{"type", "not_found_error"}, {"message", "model: " + model}}}}}});
    if (request.is_object() && request.value("stream", false)) {
      std::vector<std::string> events{sse({{"type", "message_start"}, {"message", {{"model", model}}}})};
      for (const auto& p : pieces_) events.push_back(text_delta(p));
      events.push_back(sse({{"type", "message_stop"}}));
      return reply_from({{"events", events}});
    }
    std::string text;
    for (const auto& p : pieces_) text += p;
    return reply_from({{"body",
                        {{"type", "message"},
                         {"role", "assistant"},
                         {"model", model},
                         {"content", json::array({{{"type", "text"}, {"text", text}}})}}}});
  }

  Reply translate(const std::string& target) {
    Reply r;
    r.delay_ms = translate_delay_ms_;
    if (translate_reply_) {
      r.body = translate_reply_->dump();
      return r;
    }
    // With sl=en, tl=de and q=Hi the body is [[["[de] Hi","Hi",null]],null,"en"]. A missing
    // parameter counts as an empty string, since operator[] on the map adds one.
    auto q = query_of(target);
    // Unscripted, the translation is the text tagged with the target language.
    r.body = json::array({json::array({json::array({fmt::format("[{}] {}", q["tl"], q["q"]), q["q"], nullptr})}),
                          nullptr, q["sl"]})
                 .dump();
    return r;
  }

  template <class Stream>
  asio::awaitable<void> serve_stream(Stream& s) {
    // Kept across requests: a read may take in the start of the next one, which would be lost with
    // a new buffer.
    beast::flat_buffer buffer;
    // Numbers the connections from 0, so the records show which requests shared one.
    const int connection = connections_++;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(s, buffer, req, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      json headers = json::object();
      for (const auto& f : req) {
        std::string key(f.name_string());
        // Header names ignore case, so they are recorded in lower case; of a repeated header the
        // last value stays.
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[key] = std::string(f.value());
      }
      // Recorded before the answer, so a request that is delayed or left hanging shows up as well.
      requests_.push_back({{"method", std::string(req.method_string())},
                           {"target", std::string(req.target())},
                           {"headers", headers},
                           {"body", req.body()},
                           {"connection", connection}});
      const Reply reply = answer(req);
      if (reply.delay_ms > 0) co_await sleep(reply.delay_ms);
      for (const int status : reply.interim) {
        const std::string head = fmt::format("HTTP/1.1 {} {}\r\n\r\n", status, reason(status));
        if (!co_await write(s, head)) co_return;
      }
      // Comes after the delay and the interim responses, so a hanging request still gets those.
      if (reply.hang) co_return co_await wait_for_close(s, buffer);
      if (!reply.events.empty()) {
        const std::string head = fmt::format(
            "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n\r\n", reply.status,
            reason(reply.status), reply.content_type);
        if (!co_await write(s, head)) co_return;
        for (std::size_t i = 0; i < reply.events.size(); ++i) {
          // Tested before event i is sent: with 3 events, cut_after 1 sends event 0 and stops, 0
          // stops after the head, and 3 is never met, so the answer ends normally. The default -1
          // matches no index.
          if (static_cast<int>(i) == reply.cut_after) co_return;
          if (static_cast<int>(i) == reply.stall_after) co_return co_await wait_for_close(s, buffer);
          if (i > 0 && reply.event_delay_ms > 0) co_await sleep(reply.event_delay_ms);
          const auto& e = reply.events[i];
          // A chunk is its size in hex, a line break, the data and another line break: 26 bytes
          // start with "1a". An event must not be empty, as size 0 is the closing chunk.
          const std::string chunk = fmt::format("{:x}\r\n{}\r\n", e.size(), e);
          if (!co_await write(s, chunk)) co_return;
        }
        const std::string last = "0\r\n\r\n";
        if (!co_await write(s, last)) co_return;
      } else {
        http::response<http::string_body> res;
        res.version(11);
        res.result(static_cast<unsigned>(reply.status));
        res.set(http::field::content_type, reply.content_type);
        res.body() = reply.body;
        res.keep_alive(req.keep_alive());
        // Sets Content-Length from the body, so the body must be in place by now.
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) co_return;
      }
      if (!req.keep_alive()) co_return;
    }
  }

  // Answers nothing more and keeps the connection open until the client leaves.
  template <class Stream>
  asio::awaitable<void> wait_for_close(Stream& s, beast::flat_buffer& buffer) {
    http::request<http::string_body> ignored;
    co_await http::async_read(s, buffer, ignored, asio::as_tuple(asio::use_awaitable));
  }

  template <class Stream>
  asio::awaitable<bool> write(Stream& s, const std::string& text) {
    // as_tuple returns the error as a value, so a client that has left ends the serving quietly
    // and not with an exception.
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  asio::awaitable<void> sleep(int ms) {
    asio::steady_timer t(io_, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Held by reference for the timers, so it must outlive the peer.
  asio::io_context& io_;
  std::string kind_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, std::deque<Reply>> once_routes_;  // each used for one request, before routes_
  // Grows for the peer's whole life and is returned complete by every requests command.
  json requests_ = json::array();
  int connections_ = 0;
  std::set<std::string> unavailable_;
  std::vector<std::string> pieces_{"Hello", " from", " the model."};
  std::optional<json> translate_reply_;
  int translate_delay_ms_ = 0;
};

}  // namespace

std::unique_ptr<Peer> make_http_peer(asio::io_context& io, const std::string& kind) {
  return std::make_unique<HttpPeer>(io, kind);
}

}  // namespace peers
