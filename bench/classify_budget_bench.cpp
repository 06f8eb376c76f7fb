// Classification within a time budget, measured through the whole proxy (in-process, on
// loopback) against a fake local model with a fixed delay and a fake upstream that answers
// at once. Each figure is set against the bypass path (no classification) in the same run.
// Prints one block per scenario; `--quick` runs fewer requests; BENCH_TRACE=1 prints each
// request's times of the first scenario on stderr.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "server/proxy_harness.hpp"
#include "support/fake_openai.hpp"
#include "text/format.hpp"
#include "types/json.hpp"

namespace {

using namespace std::chrono_literals;
using quellmir::http::testing::RawClient;
using quellmir::server::testing::ProxyHarness;
using quellmir::testing_support::FakeOpenAi;
using FakeReply = quellmir::testing_support::Reply;
using Clock = std::chrono::steady_clock;

FakeReply verdict(std::chrono::milliseconds delay) {
  return FakeReply::completion(R"({"intent":"ARCHITECTURE","confidence":0.95,"reasoning":"r"})").with_head_delay(delay);
}

FakeReply upstream_reply(bool stream) {
  if (!stream) return FakeReply::completion("from upstream");
  return FakeReply::sse({R"({"choices":[{"index":0,"delta":{"content":"hi"}}]})",
                         R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})", "[DONE]"});
}

std::string json_text(std::string_view s) {
  std::string out;
  quellmir::text::append_json_string(out, s);
  return out;
}

// A conversation: the user's question, then `steps` tool round trips after it.
std::string tool_loop_body(std::string_view question, int steps, bool stream) {
  std::string out = R"({"model":"gpt-test","messages":[{"role":"user","content":)" + json_text(question) + "}";
  for (int i = 0; i < steps; ++i) {
    out += fmt::format(
        R"(,{{"role":"assistant","content":null,"tool_calls":[{{"id":"c{0}","type":"function","function":{{"name":"read_file","arguments":"{{\"path\":\"src/f{0}.cpp\"}}"}}}}]}})"
        R"(,{{"role":"tool","tool_call_id":"c{0}","content":"contents of file {0}"}})",
        i);
  }
  out += "]";
  if (stream) out += R"(,"stream":true)";
  out += "}";
  return out;
}

struct Proxy {
  FakeOpenAi upstream;
  FakeOpenAi local;
  std::optional<ProxyHarness> harness;

  Proxy(bool stream, std::chrono::milliseconds model_delay,
        const std::function<void(quellmir::config::Config&)>& tweak = {})
      : upstream(upstream_reply(stream)), local(verdict(model_delay)) {
    auto c = quellmir::server::testing::test_config(upstream.url("/v1"), local.url());
    c.server.metrics = true;
    c.routing.process_streams = true;
    c.routing.classify_budget_ms = 800;
    if (tweak) tweak(c);
    harness.emplace(c, 2);
  }

  /// Milliseconds to the whole answer (or, for a stream, to its first byte).
  double time(const std::string& body, bool bypass, bool stream) {
    const std::string headers =
        std::string("content-type: application/json\r\n") + (bypass ? "x-quellmir-bypass: true\r\n" : "");
    const std::string request = quellmir::http::testing::post_text("/v1/chat/completions", body, headers);
    RawClient client(harness->port());
    const auto start = Clock::now();
    if (!stream) {
      auto reply = client.exchange(request);
      const auto end = Clock::now();
      if (!reply || reply->status != 200) std::fprintf(stderr, "request failed\n");
      return std::chrono::duration<double, std::milli>(end - start).count();
    }
    client.send(request);
    std::string got = client.receive_some(65536, 10s);
    const auto first = Clock::now();
    for (int i = 0; i < 100 && got.find("[DONE]") == std::string::npos; ++i) {
      const std::string more = client.receive_some(65536, 10s);
      if (more.empty()) break;
      got += more;
    }
    if (!got.starts_with("HTTP/1.1 200")) std::fprintf(stderr, "stream failed\n");
    return std::chrono::duration<double, std::milli>(first - start).count();
  }

  long long metric(std::string_view series) {
    const std::string text = harness->get("/metrics").body;
    const std::string head = std::string(series) + " ";
    const std::size_t at = text.find("\n" + head);
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + 1 + head.size()));
  }
  long long outcome(std::string_view name) {
    return metric(fmt::format("quellmir_classifications_total{{outcome=\"{}\"}}", name));
  }

  /// Waits (bounded) until `series` reaches `value`.
  bool wait_metric(std::string_view series, long long value, std::chrono::milliseconds bound = 10s) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      if (metric(series) >= value) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string summary(const std::vector<double>& v) {
  return fmt::format("p50 {:.3f} p99 {:.3f} max {:.3f} ms (n={})", percentile(v, 0.5), percentile(v, 0.99),
                     percentile(v, 1.0), v.size());
}

long resident_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

// Local model at 2 s, budget 800 ms: what a pipelined request adds over the bypass.
void slow_model(int n) {
  for (const bool stream : {false, true}) {
    Proxy p(stream, 2000ms);
    std::vector<double> pipelined, bypass;
    for (int i = 0; i < n; ++i) {
      const std::string body = tool_loop_body(fmt::format("describe widget number {} in words", i), 0, stream);
      bypass.push_back(p.time(body, true, stream));
      pipelined.push_back(p.time(body, false, stream));
      if (std::getenv("BENCH_TRACE")) std::fprintf(stderr, "%d: %.3f %.3f\n", i, bypass.back(), pipelined.back());
    }
    std::printf("[slow model 2 s, budget 800 ms, %s]\n  bypass    %s\n  pipelined %s\n  added p99 %.3f ms (target <= 805)\n"
                "  outcomes: model %lld, budget %lld, busy %lld; model calls %zu\n",
                stream ? "streamed first byte" : "non-streamed total", summary(bypass).c_str(),
                summary(pipelined).c_str(), percentile(pipelined, 0.99) - percentile(bypass, 0.99), p.outcome("model"),
                p.outcome("budget"), p.outcome("busy"), p.local.request_count());
  }
}

// A tool loop: ten steps with the same latest user message; between step 1 and step 2
// the assistant's turn gives the background call time to finish.
void tool_loop(int loops) {
  Proxy p(false, 2000ms);
  std::vector<double> first, later, bypass;
  std::size_t calls_before = 0;
  std::size_t max_calls_per_loop = 0;
  for (int l = 0; l < loops; ++l) {
    const std::string question = fmt::format("refactor the parser, loop {}", l);
    calls_before = p.local.request_count();
    first.push_back(p.time(tool_loop_body(question, 0, false), false, false));
    if (!p.wait_metric(R"(quellmir_classification_background_total{result="cached"})", l + 1))
      std::fprintf(stderr, "background verdict did not come\n");
    for (int step = 1; step < 10; ++step) {
      const std::string body = tool_loop_body(question, step, false);
      bypass.push_back(p.time(body, true, false));
      later.push_back(p.time(body, false, false));
    }
    max_calls_per_loop = std::max(max_calls_per_loop, p.local.request_count() - calls_before);
  }
  std::vector<double> added;
  const double base = percentile(bypass, 0.5);
  for (const double t : later) added.push_back(t - base);
  std::printf("[tool loop, 10 steps, model 2 s, budget 800 ms, %d loops]\n  step 1    %s\n  bypass    %s\n"
              "  steps 2-10 %s\n  steps 2-10 added over bypass p50: p50 %.3f p99 %.3f max %.3f ms (target <= 1)\n"
              "  model calls per loop: at most %zu; cache hits %lld\n",
              loops, summary(first).c_str(), summary(bypass).c_str(), summary(later).c_str(), percentile(added, 0.5),
              percentile(added, 0.99), percentile(added, 1.0), max_calls_per_loop,
              p.metric(R"(quellmir_classification_cache_total{result="hit"})"));
}

// Local model at 50 ms: every verdict should be the model's.
void fast_model(int n) {
  Proxy p(false, 50ms);
  std::vector<double> pipelined, bypass;
  for (int i = 0; i < n; ++i) {
    const std::string body = tool_loop_body(fmt::format("fast question {}", i), 0, false);
    bypass.push_back(p.time(body, true, false));
    pipelined.push_back(p.time(body, false, false));
  }
  std::printf("[fast model 50 ms, budget 800 ms]\n  bypass    %s\n  pipelined %s\n"
              "  outcomes: model %lld, budget %lld (target 0), busy %lld\n",
              summary(bypass).c_str(), summary(pipelined).c_str(), p.outcome("model"), p.outcome("budget"),
              p.outcome("busy"));
}

// Many distinct texts at once against a 2 s model.
void load(int total, int connections) {
  Proxy p(false, 2000ms);
  // Warm: the proxy's pools, the allocator.
  for (int i = 0; i < 4; ++i) p.time(tool_loop_body(fmt::format("warm {}", i), 0, false), true, false);
  const long idle = resident_kib();
  std::atomic<long> peak{idle};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      const long r = resident_kib();
      long seen = peak.load();
      while (r > seen && !peak.compare_exchange_weak(seen, r)) {
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::atomic<int> next{0};
  std::vector<std::vector<double>> times(static_cast<std::size_t>(connections));
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      for (int i = next++; i < total; i = next++) {
        times[static_cast<std::size_t>(c)].push_back(
            p.time(tool_loop_body(fmt::format("distinct question {}", i), 0, false), false, false));
      }
    });
  }
  for (auto& t : clients) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  std::vector<double> all;
  for (const auto& v : times) all.insert(all.end(), v.begin(), v.end());
  std::printf("[%d distinct texts at %d connections, model 2 s, budget 800 ms, limit 2]\n  latency %s over %.1f s\n"
              "  most model calls at once: %zu (limit 2); in flight now: %lld\n"
              "  outcomes: model %lld, budget %lld, busy %lld\n  RSS idle %ld KiB, peak %ld KiB (+%.2f MiB, target <= 10)\n",
              total, connections, summary(all).c_str(), secs, p.local.max_concurrent(),
              p.metric("quellmir_local_model_calls_in_flight"), p.outcome("model"), p.outcome("budget"),
              p.outcome("busy"), idle, peak.load(), static_cast<double>(peak.load() - idle) / 1024.0);
}

// A 200 KB user message against a model with an 8192-token context.
void long_text() {
  Proxy p(false, 50ms, [](quellmir::config::Config& c) { c.llm.max_context = 8192; });
  std::string text;
  while (text.size() < 200 * 1024) text += "a line of a long pasted log with an exception in it\n";
  const std::string body = tool_loop_body(text, 0, false);
  const double bypass = p.time(body, true, false);
  const double pipelined = p.time(body, false, false);
  const auto asked = p.local.requests();
  std::uint64_t tokens = 0;
  if (!asked.empty()) {
    if (auto sent = quellmir::types::read_request(asked.back().body)) {
      for (const auto& m : sent->messages) tokens += quellmir::types::content_text(m.content).size() / 4;
    }
  }
  std::printf("[200 KB user message, max-context 8192]\n  bypass %.3f ms, pipelined %.3f ms\n"
              "  classification prompt: %llu tokens by the estimate + 200 answer tokens (target <= 8192); "
              "outcome model %lld\n",
              bypass, pipelined, static_cast<unsigned long long>(tokens), p.outcome("model"));
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  quellmir::log::Capture quiet("off");
  slow_model(quick ? 10 : 40);
  tool_loop(quick ? 3 : 10);
  fast_model(quick ? 20 : 100);
  load(quick ? 200 : 1000, 64);
  long_text();
  return 0;
}
