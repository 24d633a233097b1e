/*
 * Answers two commands, one by trying a TCP connection and one with a constant. `check_online`
 * passes the configured address to `probe_online`, which parses it and races the connect against a
 * timer; a malformed address, a refusal and a timeout all come out as false.
 */
#include "app/shell_commands.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <optional>

#include "net/endpoints.hpp"

namespace app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Splits at the last colon, so that the colons inside an IPv6 address stay in the host:
// `[::1]:443` gives `[::1]`, stripped to `::1`, and port 443. Only numeric addresses pass, as no
// name is looked up, and the port has to be digits alone, from 1 to 65535.
std::optional<tcp::endpoint> parse_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || p != port_text.data() + port_text.size() || port == 0 || port > 65535) return std::nullopt;
  boost::system::error_code bad;
  auto ip = asio::ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

asio::awaitable<bool> probe_online(std::string address, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto endpoint = parse_address(address);
  if (!endpoint) co_return false;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, timeout);
  // The first operation to finish cancels the other. `as_tuple` turns errors into values, so a
  // refused connect ends the race at index 0 with its error in `ec`, instead of waiting out the
  // timer.
  auto outcome = co_await (socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0) co_return false;
  auto [ec] = std::get<0>(outcome);
  if (ec) co_return false;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return true;
}

std::vector<shell::CommandRow> shell_command_rows() {
  return {
      {"check_online", {},
       shell::RuntimeBody([](shell::Args, shell::AppHandle) -> asio::awaitable<shell::CommandResult> {
         bool online = co_await probe_online(net::endpoints().probe_address, ONLINE_PROBE_TIMEOUT);
         co_return shell::Reply{nlohmann::ordered_json(online)};
       })},
      {"has_beta_features", {},
       shell::MainBody([](const shell::Args&, const shell::AppHandle&) -> shell::CommandResult {
         return shell::Reply{nlohmann::ordered_json(true)};
       })},
  };
}

}  // namespace app
