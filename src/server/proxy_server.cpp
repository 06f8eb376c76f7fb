/*
 * Builds the proxy from its configuration and serves HTTP on one listener. ProxyServer::create()
 * checks the configuration and makes the long-lived parts, and run() moves the whole server into a
 * coroutine that builds the shared state, wraps it in a handler, binds, and hands the acceptor to
 * http::serve. Handlers share one const AppState through a shared pointer, while the counters and
 * the drain are shared with the server object, so handles copied from it before run() still reach
 * the running server. make_handler() relies on create() having accepted the host and origin
 * policies first.
 */
#include "server/proxy_server.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "inbound/router.hpp"
#include "log/log.hpp"
#include "server/answer_cache.hpp"
#include "server/chat.hpp"
#include "server/endpoints.hpp"
#include "text/url.hpp"
#include "server/passthrough.hpp"

namespace quellmir::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Decimal digits only, leading zeros allowed, at most 65535.
std::optional<unsigned short> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit, so value is at most 65535 before the next step and 655359 after
    // it: no length of input can overflow. "65536" goes 6553, then 65536, and is refused.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

http::ClientSettings outbound_settings(const config::ServerConfig& server) {
  // Saturated, so that an absurdly large setting cannot overflow the millisecond count.
  constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1000;
  // kMaxSecs is 9223372036854775, which times 1000 still fits a signed 64-bit count; one second
  // more would not.
  const auto secs = static_cast<std::int64_t>(std::min(server.upstream_timeout_secs, kMaxSecs));
  http::ClientSettings settings{.total_timeout = std::chrono::seconds(secs),
                                .connect_timeout = std::chrono::seconds(10),
                                .idle_timeout = std::chrono::seconds(30),
                                .tcp_keepalive = std::chrono::seconds(15)};
  // Zero leaves answer_budget unset. Otherwise one budget object is made here and travels with the
  // settings as a shared pointer. The inner min matters where size_t is narrower than 64 bits: a
  // plain cast would drop the high bits and could turn a huge setting into a tiny one.
  if (server.max_buffered_bytes > 0) {
    settings.answer_budget = std::make_shared<http::AnswerBudget>(static_cast<std::size_t>(
        std::min<std::uint64_t>(server.max_buffered_bytes, std::numeric_limits<std::size_t>::max())));
  }
  return settings;
}

// Each step runs only if the ones before it succeeded, so ec ends up holding the first failure.
// The error_code overloads report instead of throwing, and on failure the acceptor's destructor
// closes whatever was opened. reuse_address has to be set before bind to have an effect: it lets a
// restarted server take its port while old connections are still in TIME_WAIT.
std::expected<tcp::acceptor, error::IoError> bind_listener(asio::any_io_executor executor,
                                                           const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(std::move(executor));
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(error::IoError::from_code(ec));
  return acceptor;
}

// The connection cap that fits the descriptor limit: every client connection may hold
// an upstream connection as well, and the listener, the engines and files take a few.
std::size_t connection_cap(std::uint64_t setting) {
  constexpr std::uint64_t kReserve = 64;
  // A setting of 0 counts as 1, so the cap cannot shut out every client.
  std::uint64_t cap = std::max<std::uint64_t>(setting, 1);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // With a soft limit of 1024 the room is (1024 - 64) / 2 = 480, so a setting of 1000 becomes
    // 480 and one of 100 stays. At 66 descriptors or fewer the room is 1: the test keeps the
    // unsigned subtraction from wrapping below 64 and the division from giving 0 at 65.
    const std::uint64_t room = limit.rlim_cur > kReserve + 2 ? (limit.rlim_cur - kReserve) / 2 : 1;
    cap = std::min(cap, room);
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
}

// The response is a by-value parameter, so it is moved into the coroutine frame and lives there
// until the awaiting side takes it.
asio::awaitable<http::Response> ready(http::Response res) { co_return res; }

// A route answered without waiting: the answer is built when the handler is called, so
// the coroutine refers to nothing of the handler's.
template <class F>
http::Handler sync_route(SharedState state, F answer) {
  // The lambda owns a share of the state, so the reference given to answer stays valid during the
  // call. An exception from answer leaves the handler call itself, before there is an awaitable.
  return [state = std::move(state), answer](http::Request) { return ready(answer(*state)); };
}

asio::awaitable<std::expected<void, error::ProxyError>> run_server(ProxyServer server,
                                              ProxyServer::ListeningHook on_listening) {
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<const AppState>(server.build_state());
  // The options are read through state, so they have to be complete before state is moved into the
  // handler below; after that move the local pointer is null.
  http::ServeOptions options{.max_connections = connection_cap(state->config.server.max_connections),
                             .tcp_no_delay = true,
                             .connection_executors = server.executors().all(),
                             .request_id_header = "x-quellmir-id",
                             .drain = server.drain(),
                             // Requests with pasted screenshots are several MiB of base64
                             // (image_url parts in chat, input_image parts in Responses).
                             .large_body_paths = {"/v1/chat/completions", "/v1/responses"},
                             .large_body_bytes = static_cast<std::size_t>(
                                 state->config.server.max_image_request_bytes)};
  http::Handler handler = make_handler(std::move(state));

  // Written before binding, so it shows even when binding fails.
  QLOG_INFO("quellmir::server", "Starting QUELLMIR proxy server on {}",
            socket_address_text(server.bind_addr()));
  // The acceptor is not thread-safe: it lives on a strand of its own.
  auto strand = asio::make_strand(executor);
  auto acceptor = bind_listener(strand, server.bind_addr());
  if (!acceptor) co_return std::unexpected(error::ProxyError(std::move(acceptor.error())));
  // With port 0 in the bind address the system picks a free port, so the hook gets the acceptor's
  // own endpoint and not bind_addr(). The socket is already listening at this point: a client that
  // connects from within the hook waits in the backlog until serving starts.
  if (on_listening) on_listening(acceptor->local_endpoint());

  // No Nagle on client sockets: a streamed answer goes out as a head and then one write per
  // event, and each of those small writes would otherwise wait for the client's delayed ACK.
  auto served = co_await asio::co_spawn(
      strand,
      http::serve(std::move(*acceptor), std::move(handler), std::move(options)),
      asio::use_awaitable);
  if (!served) {
    co_return std::unexpected(
        error::ProxyError(error::IoError::other("Server error: " + served.error().display())));
  }
  co_return std::expected<void, error::ProxyError>();
}

}  // namespace

// A leading bracket selects IPv6, anything else IPv4. inet_pton writes the address in network byte
// order, which is the order both Asio address constructors take.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // The size test comes before text[close + 1] is read. In "[::1]:8080" close is 4, the colon is
    // at 5, and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    const std::string host(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    // inet_pton refuses scope ids ("%eth0"), as it should here.
    if (!port || ::inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
    return tcp::endpoint(asio::ip::address_v6(bytes), *port);
  }
  // An IPv6 address without brackets does not slip through: "::1:8080" splits into "::1" and
  // "8080", and the IPv4 parse refuses "::1".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  // Strict dotted quad: four decimal parts, no leading zeros.
  if (!port || ::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return tcp::endpoint(asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}), *port);
}

std::string socket_address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  // The brackets keep the port's colon apart from those of the address, in the form
  // parse_socket_address reads back.
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

std::expected<std::pair<http::HostPolicy, http::OriginPolicy>, std::string> access_policies(
    const config::ServerConfig& server) {
  auto hosts = http::HostPolicy::parse(server.allowed_hosts);
  if (!hosts) return std::unexpected("Invalid server.allowed-hosts: " + hosts.error());
  auto origins = http::OriginPolicy::parse(server.cors_allowed_origins);
  if (!origins) return std::unexpected("Invalid server.cors-allowed-origins: " + origins.error());
  // A bind text that does not parse adds no host and is no error here; create() reports it before
  // it asks for the policies.
  if (const auto bind = parse_socket_address(server.bind)) {
    const auto address = bind->address();
    // Added without the port, and with brackets for IPv6, as a Host header writes such an address.
    hosts->add(address.is_v6() ? "[" + address.to_string() + "]" : address.to_string());
  }
  return std::pair{std::move(*hosts), std::move(*origins)};
}

// The layers are built from the inside out, so a request passes them in reverse: metrics if
// enabled, the host check, the cross-origin layer, then the router. A host that is refused
// therefore does not reach the cross-origin layer or a route. Route lambdas copy the shared
// pointer, which keeps the state alive as long as the handler.
http::Handler make_handler(SharedState state) {
  // create() has refused a configuration whose policies cannot be read.
  auto policies = access_policies(state->config.server);
  if (!policies) policies = std::pair{http::HostPolicy{}, http::OriginPolicy{}};
  http::Router router;
  router
      .route("/v1/chat/completions",
             [state](http::Request req) { return chat_completions(state, std::move(req)); })
      .route("/v1/models", sync_route(state, models_answer))
      .route("/health", sync_route(state, [](const AppState&) { return health_answer(); }))
      .route("/stats", sync_route(state, stats_answer))
      .route("/v1/embeddings", [state](http::Request req) { return embeddings(state, std::move(req)); })
      .route_below("/v1/responses",
                   [state](http::Request req) { return responses_api(state, std::move(req)); });
  // Without metrics the route is not registered at all, so metrics_answer runs only with a state
  // that has them.
  if (state->metrics) router.route("/metrics", sync_route(state, metrics_answer));
  auto cors = http::with_cors(std::move(router).into_handler(), std::move(policies->second));
  auto checked = http::with_host_check(std::move(cors), std::move(policies->first));
  if (!state->metrics) return checked;
  return with_metrics(std::move(checked), state->metrics);
}

ProxyServer::ProxyServer(http::Executors executors, config::Config config, pipeline::Pipeline pipeline,
                         http::Client client, tcp::endpoint bind_addr)
    : executors_(std::move(executors)),
      config_(std::move(config)),
      pipeline_(std::move(pipeline)),
      client_(std::move(client)),
      requests_processed_(std::make_shared<RequestCounter>()),
      stats_(std::make_shared<StatsRecord>()),
      bind_addr_(bind_addr) {}

// Stops at the first failure and returns it. Everything that reads config has to come before the
// constructor call, which moves it away; bind_addr is a separate parsed copy and stays usable.
std::expected<ProxyServer, error::ProxyError> ProxyServer::create(http::Executors executors,
                                                                  config::Config config) {
  const auto bind_addr = parse_socket_address(config.server.bind);
  if (!bind_addr) {
    return std::unexpected(error::ConfigError::validation(
        "Invalid bind address: invalid socket address syntax"));
  }
  // Only the error is of use here. The parsed policies are dropped, and make_handler parses them
  // again from the same configuration.
  if (auto policies = access_policies(config.server); !policies) {
    return std::unexpected(error::ConfigError::validation(policies.error()));
  }
  auto pipeline = pipeline::Pipeline::create(executors, config);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  auto client = http::Client::create(executors, outbound_settings(config.server));
  if (!client) {
    return std::unexpected(error::ConfigError::validation(client.error().display()));
  }
  auto secrets = SecretGuard::create(config.secrets);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  ProxyServer server(std::move(executors), std::move(config), std::move(*pipeline), std::move(*client),
                     *bind_addr);
  server.secrets_ = std::move(*secrets);
  return server;
}

// The counters, the drain and the secret guard are the server's own objects, shared by every state
// built. Metrics and the answer cache are different: each call makes a new Metrics and calls
// open_answer_cache again, so two states from one server do not share their metrics.
AppState ProxyServer::build_state() const {
  // The pipeline built by create(): copies share its state and its model client.
  AppState state{.config = config_,
                 .pipeline = pipeline_,
                 .client = client_,
                 .requests_processed = requests_processed_,
                 .stats = stats_,
                 .drain = drain_,
                 .metrics = config_.server.metrics ? std::make_shared<Metrics>() : nullptr,
                 .cache = open_answer_cache(config_.cache),
                 .secrets = secrets_,
                 .upstream = text::BaseUrl::parse(config_.server.upstream_url),
                 .local_model = text::BaseUrl::parse(config_.llm.endpoint)};
  if (state.metrics && state.cache) state.metrics->watch_cache(state.cache);
  // The embeddings URL is set only when there is a cache, an endpoint is configured and the
  // threshold is below 1.0; in other cases state.embeddings keeps its default.
  if (state.cache && !config_.cache.embeddings_endpoint.empty() && config_.cache.similarity_threshold < 1.0f) {
    state.embeddings = text::BaseUrl::parse(config_.cache.embeddings_endpoint);
  }
  return state;
}

// Not a coroutine itself: the server is moved into run_server's frame during the call, so the
// object may be destroyed before the awaitable is awaited. It is left moved-from, so copy handles
// such as drain() before calling.
asio::awaitable<std::expected<void, error::ProxyError>> ProxyServer::run(ListeningHook on_listening) && {
  return run_server(std::move(*this), std::move(on_listening));
}

}  // namespace quellmir::server
