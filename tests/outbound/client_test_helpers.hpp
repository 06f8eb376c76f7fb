/*
 * Builds a request and a client on the test's runtime, then carries an exchange through as
 * coroutines for that runtime to drive. Send and read errors come back as values that a test can
 * assert on, while a client that cannot be created throws. A body is taken whole by exchange or
 * piece by piece by drain.
 */
#pragma once
// Shared pieces of the outbound client tests.

#include <chrono>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "outbound/client.hpp"
#include "support/runtime.hpp"

namespace quellmir::http::client_test {

using namespace std::chrono_literals;
using testing_support::Runtime;

using SendResult = std::expected<ClientResponse, error::HttpError>;
using BodyResult = std::expected<std::string, error::HttpError>;

inline OutboundRequest post(std::string url, std::string body = R"({"model":"m"})") {
  OutboundRequest r;
  r.url = std::move(url);
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

inline Client make_client(Runtime& rt, ClientSettings s = {}) {
  auto c = Client::create(Executors(rt.executor()), s);
  if (!c) throw std::runtime_error(c.error().message);
  return *c;
}

/// Sends and reads the whole body.
inline asio::awaitable<std::pair<SendResult, BodyResult>> exchange(const Client& c, OutboundRequest req) {
  auto resp = co_await c.send(std::move(req));
  // A failed send has no body to read, so its error is copied into the body slot too and checking
  // either half shows it.
  if (!resp) co_return std::pair{std::move(resp), BodyResult(std::unexpected(resp.error()))};
  auto body = co_await resp->read_all();
  co_return std::pair{std::move(resp), std::move(body)};
}

/// Every chunk until the end or an error; the error, if any, comes last.
struct Drained {
  std::string bytes;
  std::size_t chunks = 0;
  std::optional<error::HttpError> error;
};

inline asio::awaitable<Drained> drain(ClientResponse& r) {
  Drained d;
  for (;;) {
    auto c = co_await r.next_chunk();
    if (!c) {
      d.error = c.error();
      co_return d;
    }
    // An empty optional is the normal end, unlike the error above, which keeps the bytes gathered
    // so far.
    if (!*c) co_return d;
    ++d.chunks;
    d.bytes += **c;
  }
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // The timer lives in the coroutine frame, so it outlasts the wait.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace quellmir::http::client_test
