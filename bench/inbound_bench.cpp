// The inbound server under load.
//   inbound_bench --serve PORT [THREADS]   serves /health (a fixed JSON answer) and
//                                          /ticks?n=&gap_ms= (small streamed events) behind the
//                                          router and cross-origin layer until killed; the
//                                          target of bench/load/inbound.sh. With
//                                          QUELLMIR_BENCH_NODELAY set, TCP_NODELAY is on.
//   inbound_bench [benchmark flags]        keep-alive round trips on loopback, against a
//                                          bare Asio server that answers the same bytes

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "inbound/router.hpp"
#include "inbound/server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = quellmir::http;
using tcp = asio::ip::tcp;

// These 15 bytes are also the hand-written content-length in layer_answer(), so a new text here
// needs a new number there.
constexpr std::string_view kHealthBody = R"({"status":"ok"})";

/// Streams `n` small events `gap_ms` apart, as a relayed completion would.
class Ticks : public http::BodyStream {
 public:
  Ticks(int n, int gap_ms) : left_(n), gap_(gap_ms) {}
  // A count of 20 gives 20 events and the 21st call ends the stream with nullopt; zero or a
  // negative count ends it on the first call. The wait comes before each event, so even the first
  // one arrives a full gap after the request.
  asio::awaitable<std::expected<std::optional<std::string>, quellmir::error::HttpError>> next() override {
    if (left_-- <= 0) co_return std::nullopt;
    asio::steady_timer timer(co_await asio::this_coro::executor, gap_);
    // as_tuple turns a timer error into a value, which is dropped here, so the wait does not throw
    // into the stream.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::string("data: {\"t\":1}\n\n");
  }

 private:
  int left_;
  std::chrono::milliseconds gap_;
};

int query_int(std::string_view target, std::string_view key, int fallback) {
  const auto at = target.find(std::string(key) + "=");
  return at == std::string_view::npos ? fallback : std::atoi(target.data() + at + key.size() + 1);
}

http::Handler health_app() {
  http::Router router;
  router.route("/ticks", [](http::Request req) -> asio::awaitable<http::Response> {
    http::Response res{.status = 200, .headers = {{"content-type", "text/event-stream"}}};
    // Without a query the stream lasts at least 200 ms: 20 events, each after a 10 ms wait.
    res.stream = std::make_unique<Ticks>(query_int(req.target, "n", 20), query_int(req.target, "gap_ms", 10));
    co_return res;
  });
  router.route("/health", [](http::Request) -> asio::awaitable<http::Response> {
    co_return http::Response{.status = 200,
                             .headers = {{"content-type", "application/json"}},
                             .body = std::string(kHealthBody)};
  });
  // The cross-origin wrapper goes around the whole router, and its allow-origin header is part of
  // the answer that layer_answer() spells out.
  return http::with_cors(std::move(router).into_handler(), http::OriginPolicy::any());
}

/// The io_context with its threads and one listener on 127.0.0.1.
class Runtime {
 public:
  // Port 0 lets the system choose a free port, which is why the real number is read back from the
  // bound acceptor. The socket listens from here on, so a client can connect before any thread
  // runs.
  Runtime(unsigned threads, std::uint16_t port) : ioc_(static_cast<int>(threads)) {
    acceptor_.emplace(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    port_ = acceptor_->local_endpoint().port();
  }
  // The threads must be joined before the members go away, since they run inside ioc_; stop()
  // makes run() return even while connections are still open.
  ~Runtime() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  // Moves the listener out, so call it once per Runtime; port() keeps working because the number
  // was stored in the constructor.
  tcp::acceptor take_acceptor() { return std::move(*acceptor_); }
  asio::io_context& context() { return ioc_; }
  // Spawn the serving coroutine before calling this: run() returns at once when the context has no
  // work, and the threads would end.
  void start(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

 private:
  asio::io_context ioc_;
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// The floor for any Asio coroutine server: read until the end of a head, write canned bytes.
asio::awaitable<void> bare_connection(tcp::socket socket, std::string answer) {
  std::string in;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    in.append(buf.data(), n);
    // One read may hold part of a head or several heads. Unfinished bytes stay in `in` for the
    // next read, and each complete head gets its own answer. Only the blank line is looked for, so
    // a request with a body would not be understood.
    for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
      in.erase(0, end + 4);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
}

asio::awaitable<void> bare_accept(tcp::acceptor acceptor, std::string answer) {
  for (;;) {
    // Each connection gets its own strand, and the accepted socket uses it as executor, so two
    // threads never run the same connection's coroutine at once. The answer is copied into each
    // coroutine and so outlives its writes.
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(strand, bare_connection(std::move(socket), answer), asio::detached);
  }
}

/// A blocking keep-alive client that knows the answer's exact size.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() leaves fd_ at -1, which makes connect() fail too, so ok() covers both
    // cases.
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }

  /// Sends one request and reads `size` bytes of answer.
  bool round_trip(std::string_view request, std::size_t size) {
    // A short send counts as a failure, which is enough for a request of 41 bytes. MSG_NOSIGNAL
    // turns a closed peer into a false result instead of a SIGPIPE that would end the process.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::size_t got = 0;
    char buf[4096];
    while (got < size) {
      // The read is capped at what is still missing, so bytes beyond this answer stay in the
      // socket. Only the count is checked, not the content; zero means the server closed the
      // connection.
      const auto n = ::recv(fd_, buf, std::min(sizeof buf, size - got), 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";

// The exact answer the layer gives to kRequest, so the bare server sends the same bytes.
std::string layer_answer() {
  // With the body this makes 118 bytes, the size run_round_trips() waits for. If the layer's
  // headers change, this text must follow: a longer real answer would spill into the next round
  // trip, and a shorter one would leave the client blocked in recv().
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\naccess-control-allow-origin: *\r\n"
         "content-length: 15\r\n\r\n" +
         std::string(kHealthBody);
}

void run_round_trips(benchmark::State& state, std::uint16_t port) {
  // The connection is opened once, outside the timed loop, so the figures hold only request and
  // answer on a live connection.
  Client client(port);
  const auto size = layer_answer().size();
  if (!client.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!client.round_trip(kRequest, size)) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LayerKeepAliveHealth(benchmark::State& state) {
  Runtime rt(2, 0);
  // Spawned before start() so that the threads find work; port 0 above avoids clashes with
  // anything already listening.
  asio::co_spawn(asio::make_strand(rt.context()), http::serve(rt.take_acceptor(), health_app()),
                 asio::detached);
  rt.start(2);
  run_round_trips(state, rt.port());
}
// Wall time is used because the measuring thread mostly sleeps in recv() while the server's
// threads do the work.
BENCHMARK(BM_LayerKeepAliveHealth)->UseRealTime();

void BM_BareAsioKeepAliveHealth(benchmark::State& state) {
  Runtime rt(2, 0);
  asio::co_spawn(asio::make_strand(rt.context()), bare_accept(rt.take_acceptor(), layer_answer()),
                 asio::detached);
  rt.start(2);
  run_round_trips(state, rt.port());
}
BENCHMARK(BM_BareAsioKeepAliveHealth)->UseRealTime();

int serve_forever(std::uint16_t port, unsigned threads) {
  Runtime rt(threads, port);
  std::printf("listening %u\n", rt.port());
  // Flushed by hand because output to a pipe or file is buffered, and this process never reaches a
  // normal exit that would flush it.
  std::fflush(stdout);
  http::ServeOptions options;
  // Only the presence of the variable counts; a value of 0 switches the option on as well.
  options.tcp_no_delay = std::getenv("QUELLMIR_BENCH_NODELAY") != nullptr;
  asio::co_spawn(asio::make_strand(rt.context()), http::serve(rt.take_acceptor(), health_app(), options),
                 [](std::exception_ptr, std::expected<void, quellmir::error::IoError> r) {
                   std::fprintf(stderr, "serving ended: %s\n", r ? "" : r.error().display().c_str());
                   // The main thread sleeps in pause() for good, so ending the process from here
                   // is the only way a stopped server becomes visible to the caller.
                   std::exit(1);
                 });
  rt.start(threads);
  // pause() returns after a handled signal, hence the loop; rt is never destroyed.
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) {
    const unsigned threads =
        argc >= 4 ? static_cast<unsigned>(std::atoi(argv[3])) : std::max(1U, std::thread::hardware_concurrency());
    return serve_forever(static_cast<std::uint16_t>(std::atoi(argv[2])), threads);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
