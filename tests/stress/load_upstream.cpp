/*
 * Answers HTTP requests on a loopback port from one background thread that runs coroutines. The
 * accept loop starts a serve coroutine per connection, which reads a request, searches its raw
 * body for the stream flag, then either streams timed events or writes one whole answer before it
 * reads again. The counters are shared with the test's thread, so they are changed and copied
 * under a mutex; role, gap and port are set before the thread starts and just read afterwards.
 */
#include "stress/load_upstream.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "support/fake_openai.hpp"

namespace quellmir::stress {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Errors arrive as the first tuple element instead of as exceptions, so a peer that leaves in
// mid-write is an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The size is in hex and excludes the trailing CRLF: the event for [DONE] is 14 bytes long, so its
// chunk starts with "e". Empty data would produce the chunk that ends the body, which event()
// avoids through its "data: " prefix.
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

std::string event(std::string_view payload) { return chunk(fmt::format("data: {}\n\n", payload)); }

std::string whole_answer(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

}  // namespace

struct LoadUpstream::Impl {
  Role role;
  std::chrono::milliseconds gap;
  mutable std::mutex mu;
  LoadUpstreamCounts counts;

  // Must precede the acceptor, which is built on it, and follow the counters, which then outlive
  // the suspended coroutines that the context destroys.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  template <class F>
  void count(F f) {
    const std::lock_guard lock(mu);
    f(counts);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  std::string whole_for(std::string_view request_body) const {
    if (role == Role::Upstream) {
      return whole_answer(testing_support::completion_json(kWholeContent, kWholePromptTokens,
                                                           kWholeCompletionTokens, "gpt-stress"));
    }
    // Searches the raw JSON, so the marker counts wherever it stands in the body.
    const bool shell = request_body.find(kShellMarker) != std::string_view::npos;
    const std::string verdict =
        fmt::format(R"({{"intent": "{}", "confidence": 0.95, "reasoning": "load"}})", shell ? "SHELL" : "ARCHITECTURE");
    return whole_answer(testing_support::completion_json(verdict, 50, 20, "local"));
  }

  // True once the last byte is written, false after a failed write, when the connection is of no
  // more use. A started stream ends up as finished or cut, unless the server stops first.
  asio::awaitable<bool> stream(tcp::socket& sock) {
    count([](LoadUpstreamCounts& c) { ++c.streams_started; });
    static constexpr std::string_view kHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    auto cut = [this] {
      count([](LoadUpstreamCounts& c) { ++c.streams_cut; });
      return false;
    };
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(kHead), kTuple); ec) co_return cut();
    asio::steady_timer timer(io);
    for (unsigned i = 0; i < kStreamEvents; ++i) {
      timer.expires_after(gap);
      // The wait doesn't watch the socket, so a departed peer is noticed by a later write that
      // fails.
      co_await timer.async_wait(kTuple);
      const std::string piece = event(fmt::format(
          R"({{"id":"chatcmpl-load","object":"chat.completion.chunk","created":1700000000,"model":"gpt-stress","choices":[{{"index":0,"delta":{{"content":"tok{} "}},"finish_reason":null}}]}})",
          i));
      if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(piece), kTuple); ec) co_return cut();
    }
    // Usage, the [DONE] event and the closing chunk go out in one write. With 10 prompt tokens and
    // 10 events the total is 20.
    const std::string tail =
        event(fmt::format(
            R"({{"id":"chatcmpl-load","object":"chat.completion.chunk","created":1700000000,"model":"gpt-stress","choices":[],"usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
            kStreamPromptTokens, kStreamEvents, kStreamPromptTokens + kStreamEvents)) +
        event("[DONE]") + "0\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(tail), kTuple); ec) co_return cut();
    count([](LoadUpstreamCounts& c) { ++c.streams_finished; });
    co_return true;
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    // Outlives each parser because a read may already hold the start of the next request.
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(8u << 20);
      auto [ec, n] = co_await bhttp::async_read(sock, buf, parser, kTuple);
      if (ec) co_return;
      const auto& body = parser.get().body();
      // An exact text match: a space after the colon selects the whole answer.
      if (body.find(R"("stream":true)") != std::string::npos) {
        if (!co_await stream(sock)) co_return;
      } else {
        // Counted before the write, so an answer that fails to go out is included.
        count([](LoadUpstreamCounts& c) { ++c.whole; });
        const std::string answer = whole_for(body);
        if (auto [wec, w] = co_await asio::async_write(sock, asio::buffer(answer), kTuple); wec) co_return;
      }
      if (!parser.get().keep_alive()) co_return;
    }
  }
};

LoadUpstream::LoadUpstream(Role role, std::chrono::milliseconds event_gap) : impl_(std::make_unique<Impl>()) {
  impl_->role = role;
  impl_->gap = event_gap;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before run() starts, which would otherwise return at once for lack of work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LoadUpstream::~LoadUpstream() {
  // Coroutines stay suspended after the stop; they and their sockets go with the context, once
  // join() has ensured that the thread no longer uses Impl.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t LoadUpstream::port() const { return impl_->port; }

std::string LoadUpstream::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->port, path);
}

LoadUpstreamCounts LoadUpstream::counts() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

}  // namespace quellmir::stress
