#pragma once
// The server object: turns the validated configuration into a listener with the four
// routes, and serves until serving fails or its drain begins.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "outbound/client.hpp"
#include "outbound/executors.hpp"
#include "inbound/access.hpp"
#include "inbound/server.hpp"
#include "pipeline/pipeline.hpp"
#include "server/state.hpp"
#include "server/stats.hpp"

namespace quellmir::server {

/// Parses "a.b.c.d:port" or "[v6]:port" without resolving anything; nullopt for any
/// other form (host names, a missing port, scope ids, blanks).
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

/// "127.0.0.1:8080", or "[::1]:8080" for IPv6.
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint);

/// The host and origin policies of `server`; the bind address is an allowed host as well.
/// The error is the validation text of the first entry that cannot be read.
std::expected<std::pair<http::HostPolicy, http::OriginPolicy>, std::string> access_policies(
    const config::ServerConfig& server);

/// The four routes under the host check and the cross-origin layer, sharing `state`,
/// whose configuration has passed access_policies.
http::Handler make_handler(SharedState state);

class ProxyServer {
 public:
  /// Told the listener's local address once it is bound.
  using ListeningHook = std::function<void(const boost::asio::ip::tcp::endpoint&)>;

  /// Parses the bind address, builds the pipeline and the outbound client, and creates
  /// the counters at zero. Logs nothing. Connections are spread over `executors` in turn
  /// (with one, everything runs on it); a connection's outbound requests run on its own
  /// io_context.
  static std::expected<ProxyServer, error::ProxyError> create(http::Executors executors,
                                                              config::Config config);

  /// Builds the shared state, binds the listener and serves. Returns when binding or
  /// serving fails, with that failure (an Io error), or with success once the drain has
  /// begun and the listener is closed. Consumes the server.
  boost::asio::awaitable<std::expected<void, error::ProxyError>> run(
      ListeningHook on_listening = {}) &&;

  /// The state every handler shares: the configuration, and handles to the same
  /// pipeline, client and counters as this server.
  AppState build_state() const;

  const boost::asio::ip::tcp::endpoint& bind_addr() const noexcept { return bind_addr_; }
  const std::shared_ptr<RequestCounter>& requests_processed() const noexcept {
    return requests_processed_;
  }
  const std::shared_ptr<StatsRecord>& stats() const noexcept { return stats_; }
  const http::Executors& executors() const noexcept { return executors_; }
  /// How serving ends: once it begins, run() returns success and the connections drain.
  const std::shared_ptr<http::Drain>& drain() const noexcept { return drain_; }

 private:
  ProxyServer(http::Executors executors, config::Config config, pipeline::Pipeline pipeline,
              http::Client client, boost::asio::ip::tcp::endpoint bind_addr);

  http::Executors executors_;
  config::Config config_;
  pipeline::Pipeline pipeline_;
  http::Client client_;
  std::shared_ptr<RequestCounter> requests_processed_;
  std::shared_ptr<StatsRecord> stats_;
  boost::asio::ip::tcp::endpoint bind_addr_;
  std::shared_ptr<http::Drain> drain_ = std::make_shared<http::Drain>();
  std::shared_ptr<SecretGuard> secrets_;
};

}  // namespace quellmir::server
