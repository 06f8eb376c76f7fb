#pragma once
// The whole proxy in-process for tests: ProxyServer::run on 127.0.0.1 port 0 with its own
// runtime threads, a fake upstream and a fake local model, and a raw HTTP/1.1 client.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.hpp"
#include "inbound/h2_frames.hpp"
#include "inbound/server_support.hpp"
#include "server/proxy_server.hpp"
#include "support/fake_openai.hpp"
#include "support/refusing_port.hpp"

namespace quellmir::server::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http::testing::RawClient;
using http::testing::Reply;

inline constexpr std::string_view kLocalModel = "local-test-model";

using testing_support::RefusingPort;

/// A configuration that binds 127.0.0.1:0 and names `upstream_base` and `local_endpoint`.
inline config::Config test_config(std::string upstream_base, std::string local_endpoint) {
  config::Config c;
  c.server.bind = "127.0.0.1:0";
  c.server.upstream_url = std::move(upstream_base);
  c.llm.endpoint = std::move(local_endpoint);
  c.llm.model = std::string(kLocalModel);
  // Off unless a test turns it on with a folder of its own: entries must not pass
  // between tests or runs.
  c.cache.enabled = false;
  return c;
}

/// ProxyServer::run on its own runtime. The serving loop never ends by itself, so the
/// destructor stops the runtime.
class ProxyHarness {
 public:
  explicit ProxyHarness(config::Config config, unsigned threads = 2) : config_(config) {
    auto server = ProxyServer::create(http::Executors(io_.get_executor()), std::move(config));
    if (!server) throw std::runtime_error("create failed: " + server.error().debug());
    requests_processed_ = server->requests_processed();
    stats_ = server->stats();
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto port = listening->get_future();
    auto ended = std::make_shared<std::promise<std::string>>();
    run_ended_ = ended->get_future();
    asio::co_spawn(io_, run_proxy(std::move(*server), listening, ended), asio::detached);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { http::run_worker(io_); });
    if (port.wait_for(10s) != std::future_status::ready) {
      stop();
      throw std::runtime_error("the proxy did not start listening");
    }
    port_ = port.get();
  }
  ~ProxyHarness() { stop(); }
  ProxyHarness(const ProxyHarness&) = delete;
  ProxyHarness& operator=(const ProxyHarness&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  const config::Config& config() const { return config_; }
  std::uint64_t requests_processed() const { return requests_processed_->value(); }
  ProxyStats stats() const { return stats_->snapshot(); }

  /// Sends one raw HTTP/1.1 request on a fresh connection and reads the answer.
  std::optional<Reply> exchange(std::string_view request_text) const {
    RawClient client(port_);
    if (!client.connected()) return std::nullopt;
    return client.exchange(request_text);
  }

  /// POSTs `body` to the chat route as JSON, with `extra_headers` (CRLF-terminated lines).
  Reply chat(std::string_view body, std::string_view extra_headers = {}) const {
    const std::string headers = "content-type: application/json\r\n" + std::string(extra_headers);
    auto reply = exchange(http::testing::post_text("/v1/chat/completions", body, headers));
    if (!reply) throw std::runtime_error("no answer from the proxy");
    return *reply;
  }

  Reply get(std::string_view target) const {
    auto reply = exchange(http::testing::request_text("GET", target));
    if (!reply) throw std::runtime_error("no answer from the proxy");
    return *reply;
  }

 private:
  static asio::awaitable<void> run_proxy(ProxyServer server,
                                         std::shared_ptr<std::promise<std::uint16_t>> on_port,
                                         std::shared_ptr<std::promise<std::string>> on_end) {
    // The hook is a named local on purpose: g++ 12 destroys temporaries of a co_await
    // expression a second time when the frame is destroyed while suspended there, which
    // is how this coroutine ends when the harness shuts its context down.
    ProxyServer::ListeningHook hook = [on_port](const asio::ip::tcp::endpoint& e) {
      on_port->set_value(e.port());
    };
    auto result = co_await std::move(server).run(std::move(hook));
    on_end->set_value(result ? std::string("ok") : result.error().debug());
  }

  void stop() {
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  config::Config config_;
  asio::io_context io_;
  std::shared_ptr<RequestCounter> requests_processed_;
  std::shared_ptr<StatsRecord> stats_;
  std::future<std::string> run_ended_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

/// POSTs `body` as JSON to the chat route over cleartext HTTP/2 (prior knowledge) on a
/// fresh connection, with further header fields (lower-case names); the answer's status
/// and body (status 0 when none came).
inline Reply chat_h2(std::uint16_t port, std::string_view body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::testing::H2Client client(port);
  Reply out;
  if (!client.handshake()) return out;
  headers.insert(headers.begin(), {"content-type", "application/json"});
  if (!client.request(1, "POST", "/v1/chat/completions", body, headers)) return out;
  while (auto f = client.next_frame()) {
    if (f->stream != 1) continue;
    if (f->type == http::testing::kHeaders && out.status == 0) out.status = f->indexed_status();
    if (f->type == http::testing::kData) out.body += f->payload;
    const bool ends = (f->flags & http::testing::kEndStream) != 0;
    if ((f->type == http::testing::kData || f->type == http::testing::kHeaders) && ends) break;
    if (f->type == http::testing::kRstStream) break;
  }
  return out;
}

/// A chat request body for `model` with one user message per text.
inline std::string chat_body(std::string_view model, const std::vector<std::string>& user_texts,
                             std::string_view extra_members = {}) {
  std::string out = "{\"model\":\"" + std::string(model) + "\",\"messages\":[";
  for (std::size_t i = 0; i < user_texts.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"role\":\"user\",\"content\":\"" + user_texts[i] + "\"}";
  }
  out += ']';
  out += extra_members;
  out += '}';
  return out;
}

}  // namespace quellmir::server::testing
