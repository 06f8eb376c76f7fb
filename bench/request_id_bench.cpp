// What request ids add per request: running an HTTP/1.1 answer as its own coroutine on
// the executor that carries the id (against awaiting the same coroutine inline), and
// rendering a log line with the id, pretty or JSON (against the pretty line without it).

#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "inbound/request_executor.hpp"
#include "log/log.hpp"

namespace {

namespace asio = boost::asio;
namespace log = quellmir::log;

// Adds the low bit of the current request id to the result, so each answer really looks the id up
// and the lookup cannot be dropped as unused.
asio::awaitable<int> answer(int i) { co_return i + static_cast<int>(log::current_request_id() & 1); }

// Awaits the coroutine directly, with no new executor and no id of its own.
asio::awaitable<void> inline_loop(std::int64_t n, std::int64_t& sum) {
  for (std::int64_t i = 0; i < n; ++i) sum += co_await answer(static_cast<int>(i));
}

asio::awaitable<void> spawned_loop(std::int64_t n, std::int64_t& sum) {
  const auto ex = co_await asio::this_coro::executor;
  for (std::int64_t i = 0; i < n; ++i) {
    // Each answer gets a new id, so making the id and wrapping the executor are part of the
    // measured cost.
    const quellmir::http::RequestExecutor request_ex(ex, log::new_request_id());
    // With use_awaitable the loop is suspended until the spawned answer returns its value, so
    // answers run one after another and sum has a single writer.
    sum += co_await asio::co_spawn(request_ex, answer(static_cast<int>(i)), asio::use_awaitable);
  }
}

template <bool Spawned>
void BM_AnswerCoroutine(benchmark::State& state) {
  asio::io_context io(1);
  const auto strand = asio::make_strand(io);
  std::int64_t sum = 0;
  // One outer spawn, run and restart is shared by 1000 answers, which keeps that fixed cost to a
  // thousandth per item.
  constexpr std::int64_t kBatch = 1000;
  for (auto _ : state) {
    if constexpr (Spawned) {
      asio::co_spawn(strand, spawned_loop(kBatch, sum), asio::detached);
    } else {
      asio::co_spawn(strand, inline_loop(kBatch, sum), asio::detached);
    }
    // Returns once the detached loop has finished, so its reference to sum stays valid throughout.
    io.run();
    // A context that ran out of work is stopped; without this the next run() would return at once.
    io.restart();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AnswerCoroutine<false>)->Name("BM_AnswerInline");
BENCHMARK(BM_AnswerCoroutine<true>)->Name("BM_AnswerSpawnedWithRequestId");

// Taken once, so reading the clock is not part of the rendering times.
const auto kWhen = std::chrono::system_clock::now();
constexpr std::string_view kMessage = "Chat completion request: model=gpt-4o-mini, messages=12, stream=true, bypass=false";

void BM_LinePretty(benchmark::State& state) {
  // The argument appears in decimal in the benchmark's name: 0x1234abcd shows as 305441741.
  const std::uint64_t id = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto line = log::render_line(kWhen, log::Level::Info, "quellmir::server", kMessage, false, 3u, id);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_LinePretty)->ArgName("request_id")->Arg(0)->Arg(0x1234abcd);

void BM_LineJson(benchmark::State& state) {
  const std::uint64_t id = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto line = log::render_json_line(kWhen, log::Level::Info, "quellmir::server", kMessage, 3u, id);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_LineJson)->ArgName("request_id")->Arg(0)->Arg(0x1234abcd);

}  // namespace

BENCHMARK_MAIN();
