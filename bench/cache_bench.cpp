// The answer cache on the request path: what a miss costs (eligibility, the key of a
// ~4 KB request, a lookup that finds nothing) beside writing the same request for the
// upstream, which every forwarded request does anyway; and lookups in a store of
// 100,000 entries (CACHE_BENCH_ENTRIES overrides the count), from the file and from
// memory.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELLMIR_BUILD_BENCH=ON
//   cmake --build build/bench --target cache_bench && build/bench/bench/cache_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cache/key.hpp"
#include "cache/store.hpp"
#include "support/temp_dir.hpp"
#include "types/json.hpp"

namespace {

using namespace quellmir;

// A request of about 4 KB: a system prompt and a few turns of pasted text.
std::string request_4k() {
  std::string body = R"({"model":"gpt-test","messages":[{"role":"system","content":"You are a careful assistant."})";
  for (int turn = 0; turn < 6; ++turn) {
    body += R"(,{"role":"user","content":")";
    for (int line = 0; line < 10; ++line) body += "const auto value = parse_line(buffer.substr(offset));\\n";
    body += R"("})";
  }
  body += R"(],"temperature":0,"seed":7,"user":"bench"})";
  return body;
}

std::uint64_t entry_count() {
  if (const char* v = std::getenv("CACHE_BENCH_ENTRIES")) return std::strtoull(v, nullptr, 10);
  return 100'000;
}

// One store of many entries for the whole run (filled once, removed at exit).
struct Filled {
  testing_support::TempDir dir;
  std::shared_ptr<cache::Store> store;
  std::uint64_t count = entry_count();

  Filled() {
    auto s = cache::Store::open(cache::StoreOptions{.dir = dir.path(), .now = {}});
    if (!s) std::abort();
    store = *s;
    const std::string body(2048, 'x');
    for (std::uint64_t i = 0; i < count; ++i) {
      store->put(key(i), cache::Entry{.content_type = "application/json", .body = body, .stream = false});
      if (i % 1000 == 999) store->flush();
    }
    store->flush();
  }
  static cache::Digest key(std::uint64_t i) { return cache::sha256("entry " + std::to_string(i)); }
};

Filled& filled() {
  static Filled f;
  return f;
}

void BM_WriteRequest_Baseline(benchmark::State& state) {
  const auto request = types::read_request(request_4k()).value();
  for (auto _ : state) benchmark::DoNotOptimize(types::write_request(request));
  state.SetLabel("the forward's own serialisation of the same request");
}
BENCHMARK(BM_WriteRequest_Baseline);

void BM_Key(benchmark::State& state) {
  auto request = types::read_request(request_4k()).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache::eligibility(request, "", ""));
    benchmark::DoNotOptimize(cache::request_key(request, "https://api.example.invalid/v1/chat/completions", "Bearer sk"));
  }
}
BENCHMARK(BM_Key);

void BM_Miss(benchmark::State& state) {
  auto& f = filled();
  auto request = types::read_request(request_4k()).value();
  for (auto _ : state) {
    const auto key = cache::request_key(request, "https://api.example.invalid/v1/chat/completions", "Bearer sk");
    benchmark::DoNotOptimize(f.store->find(key));
  }
  state.SetLabel(std::to_string(f.count) + " entries; key + lookup");
}
BENCHMARK(BM_Miss);

void BM_Hit(benchmark::State& state) {
  auto& f = filled();
  std::uint64_t i = 0;
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f.store->find(Filled::key(i)));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    i = (i * 2654435761u + 1) % f.count;
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
  state.SetLabel(std::to_string(f.count) + " entries of 2 KB, keys spread over all");
}
BENCHMARK(BM_Hit);

// A hit on one of the answers held in memory: no database read, the entry shared.
void BM_HitInMemory(benchmark::State& state) {
  auto& f = filled();
  const auto key = Filled::key(f.count - 1);
  if (!f.store->lookup(key)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->lookup(key));
  state.SetLabel(std::to_string(f.store->memory_entries()) + " entries held in memory");
}
BENCHMARK(BM_HitInMemory);

}  // namespace

BENCHMARK_MAIN();
