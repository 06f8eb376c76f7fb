#pragma once
// Test support for the inbound server: the real listener on 127.0.0.1 port 0 run by its
// own threads, a raw socket client with bounded waits, a frame-level HTTP/2 client, and
// body producers that report what the server did with them.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "inbound/router.hpp"
#include "inbound/server.hpp"

namespace quellmir::http::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// The listener on an ephemeral loopback port, served by two threads.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServeOptions options = {}) {
    asio::ip::tcp::acceptor acceptor(ioc_, {asio::ip::address_v4::loopback(), 0});
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(asio::make_strand(ioc_), serve(std::move(acceptor), std::move(handler), options),
                   [this](std::exception_ptr, std::expected<void, error::IoError> result) {
                     const std::lock_guard lock(mutex_);
                     serve_ended_ = true;
                     if (!result) serve_error_ = result.error().display();
                   });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { run_worker(ioc_); });
  }
  ~TestServer() { stop(); }
  /// Stops serving and joins the threads; connections left are destroyed with the server.
  void stop() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  bool serving() const {
    const std::lock_guard lock(mutex_);
    return !serve_ended_;
  }

 private:
  asio::io_context ioc_{2};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  bool serve_ended_ = false;
  std::string serve_error_;
  std::vector<std::thread> threads_;
};

/// A parsed answer.
struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers) {
      if (n == lower_name) return v;
    }
    return std::nullopt;
  }
};

/// A blocking loopback TCP client whose every wait is bounded.
class RawClient {
 public:
  /// Connects to `port`; a positive `receive_buffer` is set before connecting.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  /// Sends all of `data`; false when the connection broke or the wait ran out.
  bool send(std::string_view data, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
      if (!wait_for(POLLOUT, deadline)) return false;
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Receives what is there (up to `max` bytes), waiting up to `timeout` for something.
  /// Empty when the connection closed or nothing came.
  std::string receive_some(std::size_t max = 65536, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    if (!pending_.empty()) {
      out = pending_.substr(0, max);
      pending_.erase(0, out.size());
      return out;
    }
    if (!wait_for(POLLIN, Clock::now() + timeout)) return out;
    out.resize(max);
    const auto n = ::recv(fd_, out.data(), max, 0);
    if (n <= 0) {
      closed_ = true;
      out.clear();
    } else {
      out.resize(static_cast<std::size_t>(n));
    }
    return out;
  }

  /// Reads until the peer closes; true when it did within `timeout`. Everything read
  /// meanwhile is appended to `seen` when given.
  bool wait_closed(std::chrono::milliseconds timeout = 5s, std::string* seen = nullptr) {
    const auto deadline = Clock::now() + timeout;
    if (seen != nullptr) *seen += pending_;
    pending_.clear();
    while (!closed_) {
      if (!wait_for(POLLIN, deadline)) return false;
      char buf[65536];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      if (seen != nullptr) seen->append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Reads one answer. `head` for the answer to a HEAD request. nullopt when the
  /// connection closed first, the bytes do not parse, or the wait ran out.
  std::optional<Reply> read_reply(bool head = false, std::chrono::milliseconds timeout = 10s) {
    namespace bhttp = boost::beast::http;
    const auto deadline = Clock::now() + timeout;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    parser.body_limit(boost::none);
    parser.eager(true);
    for (;;) {
      while (!pending_.empty() && !parser.is_done()) {
        boost::system::error_code ec;
        const auto n = parser.put(asio::buffer(pending_), ec);
        pending_.erase(0, n);
        if (ec == bhttp::error::need_more) break;
        if (ec) return std::nullopt;
      }
      if (parser.is_done()) break;
      if (closed_ || !wait_for(POLLIN, deadline)) return std::nullopt;
      char buf[65536];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        boost::system::error_code ec;
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return std::nullopt;
        break;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    auto& msg = parser.get();
    Reply reply;
    reply.status = msg.result_int();
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    reply.body = std::move(msg.body());
    return reply;
  }

  /// Sends `request` and reads its answer.
  std::optional<Reply> exchange(std::string_view request, bool head = false) {
    if (!send(request)) return std::nullopt;
    return read_reply(head);
  }

 private:
  bool wait_for(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

/// A GET (or other bodiless request) in HTTP/1.1 form.
inline std::string request_text(std::string_view method, std::string_view target,
                                std::string_view extra_headers = {}) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: 127.0.0.1\r\n");
  out.append(extra_headers);
  out.append("\r\n");
  return out;
}

inline std::string post_text(std::string_view target, std::string_view body,
                             std::string_view extra_headers = {}) {
  std::string out;
  out.append("POST ").append(target).append(" HTTP/1.1\r\nhost: 127.0.0.1\r\n");
  out.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  out.append(extra_headers);
  out.append("\r\n");
  out.append(body);
  return out;
}

/// What the server did with one body producer.
struct Probe {
  mutable std::mutex mutex;
  std::condition_variable cv;
  int pulled = 0;
  bool destroyed = false;
  bool cancelled = false;

  template <class F>
  void update(F f) {
    {
      const std::lock_guard lock(mutex);
      f(*this);
    }
    cv.notify_all();
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  int pulled_now() const {
    const std::lock_guard lock(mutex);
    return pulled;
  }
};

/// How a TestStream behaves: `chunks` pieces of `size` bytes, or without end; at
/// `fail_at` it yields an error, at `block_at` it waits until cancelled. The first
/// `ready` pieces (the end and an error count as pieces) are at hand without waiting.
struct StreamSpec {
  int chunks = 3;
  std::size_t size = 5;
  int fail_at = -1;
  int block_at = -1;
  int ready = 0;
  bool endless = false;
};

class TestStream : public BodyStream {
 public:
  TestStream(StreamSpec spec, std::shared_ptr<Probe> probe) : spec_(spec), probe_(std::move(probe)) {}
  ~TestStream() override {
    probe_->update([](Probe& p) { p.destroyed = true; });
  }

  std::optional<Piece> try_next() override {
    int index = 0;
    probe_->update([&](Probe& p) {
      index = p.pulled;
      if (index < spec_.ready) ++p.pulled;
    });
    if (index >= spec_.ready) return std::nullopt;
    return piece(index);
  }

  asio::awaitable<Piece> next() override {
    int index = 0;
    probe_->update([&](Probe& p) { index = p.pulled++; });
    if (index == spec_.block_at) {
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      probe_->update([&](Probe& p) { p.cancelled = ec == asio::error::operation_aborted; });
      co_return std::unexpected(error::HttpError{.message = "cancelled"});
    }
    co_return piece(index);
  }

 private:
  Piece piece(int index) const {
    if (index == spec_.fail_at) return std::unexpected(error::HttpError{.message = "producer failed"});
    if (!spec_.endless && index >= spec_.chunks) return std::nullopt;
    return std::string(spec_.size, static_cast<char>('a' + index % 26));
  }

  StreamSpec spec_;
  std::shared_ptr<Probe> probe_;
};

/// The value of `key` in the query of `target`, if present.
inline std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

inline StreamSpec stream_spec_of(std::string_view target) {
  StreamSpec spec;
  auto number = [&](std::string_view key, auto fallback) {
    const auto v = query_value(target, key);
    return v ? static_cast<decltype(fallback)>(std::stoll(*v)) : fallback;
  };
  spec.chunks = number("chunks", spec.chunks);
  spec.size = number("size", spec.size);
  spec.fail_at = number("fail_at", spec.fail_at);
  spec.block_at = number("block_at", spec.block_at);
  spec.ready = number("ready", spec.ready);
  spec.endless = query_value(target, "endless").has_value();
  return spec;
}

/// The handlers the server tests run behind the real router and cross-origin layer.
struct TestApp {
  std::atomic<int> calls{0};
  std::atomic<int> pair_arrivals{0};
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();

  static asio::awaitable<Response> health(Request) {
    co_return Response{.status = 200,
                       .headers = {{"content-type", "application/json"}},
                       .body = R"({"status":"ok"})"};
  }

  /// Describes the request it got.
  static asio::awaitable<Response> echo(Request req) {
    std::string text = "method=" + req.method + " path=" + req.path + " target=" + req.target +
                       " body=" + std::to_string(req.body.size()) +
                       " too_large=" + (req.body_too_large ? "1" : "0");
    if (const auto v = req.header("x-test")) text += " x-test=" + std::string(*v);
    co_return Response{.status = 200, .headers = {{"content-type", "text/plain"}}, .body = text};
  }

  /// Whether the body came with the spare room a JSON reader parses in place with.
  static asio::awaitable<Response> spare(Request req) {
    const bool roomy = req.body.capacity() >= req.body.size() + kBodySpare;
    co_return Response{.status = 200, .body = roomy ? "spare=ok" : "spare=short"};
  }

  /// Answers a refused body as the chat handler does.
  static asio::awaitable<Response> chat(Request req) {
    if (req.body_too_large) {
      co_return Response{.status = 413,
                         .headers = {{"content-type", "text/plain; charset=utf-8"}},
                         .body = "Failed to buffer the request body: length limit exceeded"};
    }
    co_return Response{.status = 200, .body = "size=" + std::to_string(req.body.size())};
  }

  /// Sets fields a handler must not be able to put on the wire.
  static asio::awaitable<Response> odd_headers(Request) {
    co_return Response{.status = 200,
                       .headers = {{"X-Good", "kept"},
                                   {"x-split", "a\r\nx-injected: 1"},
                                   {"Content-Length", "999"},
                                   {"transfer-encoding", "chunked"},
                                   {"Connection", "close"},
                                   {"bad name", "v"},
                                   {"", "empty name"}},
                       .body = "body"};
  }

  /// A whole body of `size` bytes (query "size=N").
  static asio::awaitable<Response> big(Request req) {
    const auto size = query_value(req.target, "size");
    co_return Response{.status = 200,
                       .headers = {{"content-type", "text/plain"}},
                       .body = std::string(size ? std::stoul(std::string(*size)) : 0, 'b')};
  }

  static asio::awaitable<Response> thrower(Request) {
    throw std::runtime_error("handler exploded");
    co_return Response{};
  }

  static asio::awaitable<Response> stream(std::shared_ptr<Probe> probe, Request req) {
    Response res{.status = 200,
                 .headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}};
    res.stream = std::make_unique<TestStream>(stream_spec_of(req.target), std::move(probe));
    co_return res;
  }

  /// Answers only once a second /pair request is in flight at the same time (bounded).
  static asio::awaitable<Response> pair(TestApp* app, Request) {
    app->pair_arrivals.fetch_add(1);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && app->pair_arrivals.load() < 2; ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (app->pair_arrivals.load() < 2) co_return Response{.status = 503, .body = "alone"};
    co_return Response{.status = 200, .body = "together"};
  }

  /// The whole handler: router with the routes above, under the cross-origin layer.
  /// Every call that reaches a route is counted.
  Handler handler() {
    auto counted = [this](Handler h) -> Handler {
      return [this, h = std::move(h)](Request req) {
        calls.fetch_add(1);
        return h(std::move(req));
      };
    };
    Router router;
    router.route("/health", counted(&TestApp::health))
        .route("/echo", counted(&TestApp::echo))
        .route("/spare", counted(&TestApp::spare))
        .route("/v1/chat/completions", counted(&TestApp::chat))
        .route("/throw", counted(&TestApp::thrower))
        .route("/big", counted(&TestApp::big))
        .route("/odd-headers", counted(&TestApp::odd_headers))
        .route("/stream", counted([p = probe](Request r) { return stream(p, std::move(r)); }))
        .route("/pair", counted([this](Request r) { return pair(this, std::move(r)); }));
    return with_cors(std::move(router).into_handler(), OriginPolicy::any());
  }
};

/// Runs `cmd` through the shell and returns its standard output and exit status.
inline std::pair<std::string, int> run_command(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {out, -1};
  // Read straight from the descriptor until end of file: a read interrupted by a signal
  // is retried (stdio would report it as the end and the rest of the output would be lost).
  char buf[16384];
  bool read_failed = false;
  for (;;) {
    const ssize_t n = ::read(::fileno(pipe), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read_failed = true;
      break;
    }
  }
  const int status = ::pclose(pipe);
  if (read_failed) return {out, -1};
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace quellmir::http::testing
