// The outbound client's request rate with one request in flight and with N, the same
// loads made by a bare Beast keep-alive loop (the floor for plain HTTP/1.1), and the
// buffer the client holds for a streamed answer that is pulled slowly.
//
//   http_client_bench [--url=http://127.0.0.1:PORT/path] [--concurrency=32] [benchmark flags]
//
// Without --url the requests go to an in-process fake server. The rate benchmarks take
// the number of requests in flight as their argument: 1, and N from --concurrency.

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "outbound/client.hpp"
#include "support/fake_openai.hpp"
#include "support/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quellmir::http::Client;
using quellmir::http::Executors;
using quellmir::http::OutboundRequest;
using quellmir::testing_support::FakeOpenAi;
using quellmir::testing_support::Reply;
using quellmir::testing_support::Runtime;

std::string g_url;
int g_concurrency = 32;

constexpr std::string_view kBody =
    R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"Say hello."}],"stream":false})";

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Requests done and failed, and the process CPU (all threads) per request, to compare
// one client's cost with another's.
void report_rate(benchmark::State& state, std::int64_t done, std::int64_t failed, double cpu) {
  state.SetItemsProcessed(done);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["cpu_us_per_req"] = done ? cpu * 1e6 / static_cast<double>(done) : 0.0;
  state.counters["concurrency"] = static_cast<double>(state.range(0));
}

struct Batch {
  int next = 0;
  int total = 0;
  int ok = 0;
  int failed = 0;
};

asio::awaitable<void> worker(const Client& client, Batch& batch, std::string url) {
  while (batch.next < batch.total) {
    ++batch.next;
    OutboundRequest req;
    req.url = url;
    req.headers = {{"content-type", "application/json"}};
    req.body = std::string(kBody);
    auto resp = co_await client.send(std::move(req));
    if (!resp) {
      ++batch.failed;
      continue;
    }
    auto body = co_await resp->read_all();
    if (body && resp->status() == 200) ++batch.ok;
    else ++batch.failed;
  }
}

// The --url given, or else the URL of an in-process fake server started into `local`.
std::string target_url(std::unique_ptr<FakeOpenAi>& local) {
  if (!g_url.empty()) return g_url;
  local = std::make_unique<FakeOpenAi>();
  return local->url();
}

void BM_ClientRate(benchmark::State& state) {
  std::unique_ptr<FakeOpenAi> local;
  const std::string url = target_url(local);
  Runtime rt(1);
  auto client = Client::create(Executors(rt.executor()), {.total_timeout = 30s});
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  constexpr int kPerBatch = 2000;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    Batch batch{.total = kPerBatch};
    std::vector<std::future<void>> workers;
    for (std::int64_t i = 0; i < state.range(0); ++i)
      workers.push_back(asio::co_spawn(rt.io(), worker(*client, batch, url), asio::use_future));
    for (auto& w : workers) w.get();
    done += batch.ok;
    failed += batch.failed;
  }
  report_rate(state, done, failed, process_cpu_seconds() - cpu_before);
}

// The same requests over plain keep-alive HTTP/1.1 connections written with Beast: one
// connection per request in flight, one thread, no pool, no TLS, no time limits. The
// floor of what a client on plain HTTP costs.
namespace http = boost::beast::http;

asio::awaitable<void> beast_worker(asio::ip::tcp::endpoint to, std::string target, Batch& batch) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    ++batch.failed;
    co_return;
  }
  sock.set_option(asio::ip::tcp::no_delay(true));
  boost::beast::flat_buffer buf;
  while (batch.next < batch.total) {
    ++batch.next;
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(kBody);
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(sock, req, asio::as_tuple(asio::use_awaitable));
    http::response<http::string_body> res;
    auto [rec, rn] = wec ? std::tuple(wec, std::size_t{0})
                         : co_await http::async_read(sock, buf, res, asio::as_tuple(asio::use_awaitable));
    if (wec || rec) {
      ++batch.failed;
      co_return;
    }
    if (res.result_int() == 200) ++batch.ok;
    else ++batch.failed;
  }
}

void BM_BareBeastRate(benchmark::State& state) {
  std::unique_ptr<FakeOpenAi> local;
  const std::string url = target_url(local);
  // http://127.0.0.1:PORT/path, the only form this baseline takes.
  const std::string rest = url.substr(url.find("://") + 3);
  const std::string hostport = rest.substr(0, rest.find('/'));
  const std::string target = rest.substr(hostport.size());
  const asio::ip::tcp::endpoint to(asio::ip::make_address(hostport.substr(0, hostport.rfind(':'))),
                                   static_cast<unsigned short>(std::stoi(hostport.substr(hostport.rfind(':') + 1))));
  asio::io_context io(1);
  constexpr int kPerBatch = 2000;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    Batch batch{.total = kPerBatch};
    for (std::int64_t i = 0; i < state.range(0); ++i) asio::co_spawn(io, beast_worker(to, target, batch), asio::detached);
    io.restart();
    io.run();
    done += batch.ok;
    failed += batch.failed;
  }
  report_rate(state, done, failed, process_cpu_seconds() - cpu_before);
}

asio::awaitable<void> pull_slowly(const Client& client, std::string url, benchmark::State& state) {
  OutboundRequest req;
  req.url = std::move(url);
  req.headers = {{"content-type", "application/json"}};
  req.body = std::string(kBody);
  auto resp = co_await client.send(std::move(req));
  if (!resp) {
    state.SkipWithError(resp.error().message.c_str());
    co_return;
  }
  std::size_t bytes = 0;
  std::size_t chunks = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto c = co_await resp->next_chunk();
    if (!c) {
      state.SkipWithError(c.error().message.c_str());
      co_return;
    }
    if (!*c) break;
    bytes += (*c)->size();
    // A consumer slower than the loopback producer.
    if (++chunks % 4 == 0) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["peak_buffered"] = static_cast<double>(resp->peak_buffered());
  state.counters["buffer_limit"] = static_cast<double>(quellmir::http::kStreamBufferLimit);
  state.counters["pauses"] = static_cast<double>(resp->pauses());
}

void BM_SlowConsumerBuffer(benchmark::State& state) {
  std::vector<Reply::Chunk> chunks;
  for (int i = 0; i < 256; ++i) chunks.push_back({std::string(32 * 1024, char('a' + i % 26)), 0ms});
  FakeOpenAi fake(Reply::stream(std::move(chunks), "application/octet-stream"));
  Runtime rt(1);
  auto client = Client::create(Executors(rt.executor()), {.total_timeout = 60s});
  for (auto _ : state) rt.run(pull_slowly(*client, fake.url(), state), 60s);
}
BENCHMARK(BM_SlowConsumerBuffer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--url=", 6) == 0) g_url = argv[i] + 6;
    else if (std::strncmp(argv[i], "--concurrency=", 14) == 0) g_concurrency = std::max(1, std::atoi(argv[i] + 14));
    else rest.push_back(argv[i]);
  }
  for (auto [name, fn] : {std::pair{"BM_ClientRate", &BM_ClientRate}, std::pair{"BM_BareBeastRate", &BM_BareBeastRate}})
    benchmark::RegisterBenchmark(name, fn)->Arg(1)->Arg(g_concurrency)->UseRealTime()->Unit(benchmark::kMillisecond);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
