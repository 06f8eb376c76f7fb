#pragma once
// The end of serving on SIGINT or SIGTERM: the drain begins on the first signal, and a
// second one ends the process at once.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "error/error.hpp"
#include "inbound/drain.hpp"
#include "server/proxy_server.hpp"

namespace quellmir::server {

/// Exit status after a second signal: 128 + the signal's number (130 for SIGINT, 143
/// for SIGTERM), as a shell reports a process its signal ended.
int second_signal_status(int signal_number) noexcept;

/// Watches SIGINT and SIGTERM from construction to destruction. The first begins the
/// drain and logs "Shutting down: draining {} connections"; a second ends the process at
/// once with second_signal_status().
class ShutdownSignals {
 public:
  ShutdownSignals(boost::asio::any_io_executor executor, std::shared_ptr<http::Drain> drain);
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  void wait();
  boost::asio::signal_set signals_;
  std::shared_ptr<http::Drain> drain_;
};

/// After the drain has begun and the listener is closed: waits up to `limit` for the
/// requests in flight, cuts those still running (streams end with an `error` event),
/// closes every connection and logs "Shutdown complete ({} requests finished, {} cut)".
boost::asio::awaitable<void> finish_drain(std::shared_ptr<http::Drain> drain,
                                          std::chrono::seconds limit);

/// Runs `server` with ShutdownSignals watching: returns its failure, or success once a
/// signal has ended serving and finish_drain is over.
boost::asio::awaitable<std::expected<void, error::ProxyError>> serve_until_signal(ProxyServer server,
                                                                                std::chrono::seconds limit);

/// The drain limit of `secs` seconds, bounded so a deadline computed from it cannot
/// overflow.
std::chrono::seconds drain_limit(std::uint64_t secs) noexcept;

}  // namespace quellmir::server
