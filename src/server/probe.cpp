/*
 * Checks in the background whether a "host:port" target accepts TCP connections, and reports the
 * result only to the log. The entry point spawns a detached coroutine and returns at once, so the
 * caller gets no result and nothing to wait on. That coroutine races a resolve-and-connect attempt
 * against a timer. Failures travel as text, with an empty string meaning connected.
 */
#include "server/probe.hpp"

#include <charconv>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace quellmir::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "quellmir::server";

// A host part that can be looked up without surprises: an IP literal (IPv6 in brackets)
// or a syntactically valid DNS name. Anything else fails here, without a query.
std::optional<std::string> lookup_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // The brackets only separate the address from the port: "[::1]" is checked and returned as
    // "::1".
    host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    return std::string(host);
  }
  // 253 characters is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253) return std::nullopt;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    // A colon is refused here, so an IPv6 address without brackets never reaches the resolver.
    if (!ok) return std::nullopt;
  }
  return std::string(host);
}

// Resolves and connects; returns the error text, empty when connected.
asio::awaitable<std::string> attempt(std::string target) {
  // The last colon is the separator, since an IPv6 host has its own: "[::1]:8080" splits into
  // "[::1]" and "8080".
  const auto colon = target.rfind(':');
  std::uint16_t port = 0;
  if (colon == std::string::npos) co_return "invalid socket address";
  const std::string_view port_text = std::string_view(target).substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Both checks are needed: 65536 or an empty port sets `ec`, while "80x" parses as 80 and shows
  // only in `end`.
  if (ec != std::errc() || end != port_text.data() + port_text.size()) co_return "invalid port value";
  const auto host = lookup_host(std::string_view(target).substr(0, colon));
  if (!host) co_return "failed to lookup address information: Name or service not known";

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  boost::system::error_code error;
  auto endpoints = co_await resolver.async_resolve(*host, std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return "failed to lookup address information: " + error.message();
  if (endpoints.empty()) co_return "could not resolve to any address";
  tcp::socket socket(executor);
  // Tries each address in turn; the last attempt's error counts.
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return error.message() + " (os error " + std::to_string(error.value()) + ")";
  co_return std::string();  // connected; the socket closes here, nothing is sent
}

asio::awaitable<void> run_probe(std::string target, std::chrono::milliseconds deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The first side to succeed cancels the other. `||` does not count an exception as success,
  // which is why resolve and connect errors come back as text: a thrown one would leave the timer
  // to decide.
  auto outcome = co_await (attempt(target) || timer.async_wait(asio::use_awaitable));
  // Index 1 is the timer, index 0 the attempt's text.
  if (outcome.index() == 1) {
    QLOG_ERROR(kTarget, "TCP probe {} \u2192 timed out ({}s)", target,
               std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
    co_return;
  }
  const std::string& failure = std::get<0>(outcome);
  if (failure.empty()) {
    QLOG_INFO(kTarget, "TCP probe {} \u2192 reachable", target);
  } else {
    QLOG_ERROR(kTarget, "TCP probe {} \u2192 unreachable: {}", target, failure);
  }
}

}  // namespace

void tcp_probe(asio::any_io_executor executor, std::string target,
               std::chrono::milliseconds deadline) {
  // `target` is moved into the coroutine's own parameter, as the probe outlives this call.
  asio::co_spawn(executor, run_probe(std::move(target), deadline), asio::detached);
}

}  // namespace quellmir::server
