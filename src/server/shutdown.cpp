/*
 * Ends serving in stages: a signal begins the drain, running requests get time to finish, the rest
 * are cut, and then connections are closed. serve_until_signal sets up the signal watch, runs the
 * server until it returns and then calls finish_drain. The signal handler and finish_drain work on
 * one shared Drain.
 */
#include "server/shutdown.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"

namespace quellmir::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "quellmir::server";
// Room for the error events of cut streams to go out, and for connections to close.
constexpr std::chrono::seconds kCutGrace{2};

}  // namespace

int second_signal_status(int signal_number) noexcept { return 128 + signal_number; }

ShutdownSignals::ShutdownSignals(asio::any_io_executor executor, std::shared_ptr<http::Drain> drain)
    : signals_(std::move(executor), SIGINT, SIGTERM), drain_(std::move(drain)) {
  wait();
}

void ShutdownSignals::wait() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signal_number) {
    // Must come first: destroying the signal set cancels the wait, and the handler may then run
    // when `this` is gone.
    if (ec) return;  // the watch has ended
    // _Exit skips destructors and exit handlers, so nothing that holds up the drain can delay it.
    if (drain_->draining()) std::_Exit(second_signal_status(signal_number));
    const std::size_t open = drain_->begin();
    QLOG_INFO(kLogTarget, "Shutting down: draining {} connections", open);
    // One async_wait delivers one signal, so without this a second would go unnoticed.
    wait();
  });
}

std::chrono::seconds drain_limit(std::uint64_t secs) noexcept {
  // In nanoseconds this is 10^18, which leaves room below the signed 64-bit limit of about 9.2 *
  // 10^18 for the clock's current value.
  constexpr std::uint64_t kMax = 1'000'000'000;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

asio::awaitable<void> finish_drain(std::shared_ptr<http::Drain> drain, std::chrono::seconds limit) {
  co_await http::Drain::wait_until([&] { return drain->in_flight() == 0; }, Clock::now() + limit);
  // Both numbers are read before the cut, so a request that ends during the grace period still
  // counts as cut.
  const std::size_t finished = drain->finished();
  const std::size_t cut = drain->in_flight();
  if (cut > 0) {
    drain->announce(http::Drain::Phase::Cut);
    co_await http::Drain::wait_until([&] { return drain->in_flight() == 0; }, Clock::now() + kCutGrace);
  }
  // Announced even when nothing was cut, as idle connections may still be open. At worst the waits
  // add up to `limit` plus 4 seconds.
  drain->announce(http::Drain::Phase::Close);
  co_await http::Drain::wait_until([&] { return drain->connections() == 0; }, Clock::now() + kCutGrace);
  QLOG_INFO(kLogTarget, "Shutdown complete ({} requests finished, {} cut)", finished, cut);
}

asio::awaitable<std::expected<void, error::ProxyError>> serve_until_signal(ProxyServer server,
                                                                         std::chrono::seconds limit) {
  // Fetched before run(), which consumes the server.
  const auto drain = server.drain();
  // Lives until the coroutine ends, so a second signal also works during finish_drain.
  const ShutdownSignals signals(co_await asio::this_coro::executor, drain);
  auto served = co_await std::move(server).run();
  if (!served) co_return served;
  co_await finish_drain(drain, limit);
  co_return served;
}

}  // namespace quellmir::server
