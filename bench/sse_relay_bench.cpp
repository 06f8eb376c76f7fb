// What watching a streamed answer for usage costs per stream, beside copying the same
// bytes once with memcpy, measured in the same run.
//
// The stream: 200 chat-completion chunk events of about 170 bytes each, the usage in
// the last event before [DONE], as an OpenAI-compatible upstream sends it. Cut three
// ways: one event per chunk (an upstream that flushes every event), 1 KiB pieces that
// split events anywhere, and 16 KiB pieces (the client library's buffer size).
//
// Scan: the scanner the relay runs over each chunk. ParseEveryLine: the same lines,
// but every "data: " payload handed to the JSON reader (what skipping lines that
// cannot name usage saves). Memcpy: one copy of each chunk into a reused buffer.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "server/sse_usage.hpp"
#include "types/json.hpp"

namespace {

using namespace quellmir;

std::string stream_body() {
  std::string body;
  const char* words[] = {" the", " relay", " passes", " every", " byte", " on", " unchanged", "."};
  for (int i = 0; i < 200; ++i) {
    body += R"(data: {"id":"chatcmpl-9f2c1a7b","object":"chat.completion.chunk","created":1718000000,)"
            R"("model":"gpt-4o-mini","choices":[{"index":0,"delta":{"content":")";
    body += words[i % 8];
    body += R"("},"finish_reason":null}]})";
    body += "\n\n";
  }
  body += R"(data: {"id":"chatcmpl-9f2c1a7b","object":"chat.completion.chunk","created":1718000000,)"
          R"("model":"gpt-4o-mini","choices":[],"usage":{"prompt_tokens":812,"completion_tokens":200,)"
          R"("total_tokens":1012}})";
  body += "\n\ndata: [DONE]\n\n";
  return body;
}

enum Cut : int { kPerEvent = 0, k1KiB = 1, k16KiB = 2 };

const std::vector<std::string>& chunks(int cut) {
  static const std::array<std::vector<std::string>, 3> by_cut = [] {
    const std::string body = stream_body();
    std::array<std::vector<std::string>, 3> out;
    std::size_t pos = 0;
    while (pos < body.size()) {
      const std::size_t end = body.find("\n\n", pos) + 2;
      out[kPerEvent].push_back(body.substr(pos, end - pos));
      pos = end;
    }
    for (std::size_t p = 0; p < body.size(); p += 1024) out[k1KiB].push_back(body.substr(p, 1024));
    for (std::size_t p = 0; p < body.size(); p += 16384) out[k16KiB].push_back(body.substr(p, 16384));
    return out;
  }();
  return by_cut[cut];
}

std::size_t total_bytes(const std::vector<std::string>& cs) {
  std::size_t n = 0;
  for (const auto& c : cs) n += c.size();
  return n;
}

void Scan(benchmark::State& state) {
  const auto& cs = chunks(static_cast<int>(state.range(0)));
  std::uint64_t prompt = 0;
  for (auto _ : state) {
    server::SseUsageScanner scanner;
    for (const auto& c : cs) scanner.feed(c, [&](server::StreamUsage u) { prompt += u.prompt_tokens; });
    benchmark::DoNotOptimize(prompt);
  }
  if (prompt != 812 * static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("usage not found once");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(cs)));
  state.counters["chunks"] = static_cast<double>(cs.size());
}

// Lines split as the scanner does, every data payload parsed.
void ParseEveryLine(benchmark::State& state) {
  const auto& cs = chunks(static_cast<int>(state.range(0)));
  std::uint64_t prompt = 0;
  std::string held;
  for (auto _ : state) {
    held.clear();
    for (const auto& c : cs) {
      held += c;
      std::size_t pos = 0;
      for (std::size_t lf; (lf = held.find('\n', pos)) != std::string::npos; pos = lf + 1) {
        std::string_view line(held.data() + pos, lf - pos);
        if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
        const auto u = types::scan_usage(line.substr(6));
        if (u && u->prompt_tokens) prompt += *u->prompt_tokens;
      }
      held.erase(0, pos);
    }
    benchmark::DoNotOptimize(prompt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(cs)));
}

void Memcpy(benchmark::State& state) {
  const auto& cs = chunks(static_cast<int>(state.range(0)));
  std::string out(64 * 1024, '\0');
  for (auto _ : state) {
    for (const auto& c : cs) {
      std::memcpy(out.data(), c.data(), c.size());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(cs)));
}

void Cuts(benchmark::internal::Benchmark* b) {
  b->ArgName("cut")->Arg(kPerEvent)->Arg(k1KiB)->Arg(k16KiB);
}

BENCHMARK(Memcpy)->Apply(Cuts);
BENCHMARK(Scan)->Apply(Cuts);
BENCHMARK(ParseEveryLine)->Apply(Cuts);

}  // namespace

BENCHMARK_MAIN();
