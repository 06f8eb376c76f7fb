// What one chat request costs the proxy: heap allocations and CPU time of the proxy's own
// thread per request, through the whole server (in-process, one worker thread, keep-alive
// client and fake upstream on loopback).
//   BM_Bypass4k        a ~4 KB request with x-quellmir-bypass: true, answered whole
//   BM_Stream4k        the same request streamed (200 events relayed)
//   BM_Health          GET /health: the floor of the inbound layer, for comparison
// Counters: allocs/req (calls of operator new on the proxy's thread), alloc_bytes/req,
// cpu_us/req (the proxy thread's CPU time). The log runs at INFO in the pretty format,
// written to /dev/null (the benchmark table goes to the original standard output).
// `--log=json` writes JSON lines, `--log=off` writes none. BENCH_ALLOC_TRACE=1 prints the
// call stack of each allocation of one request of each benchmark on stderr.

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "log/log.hpp"
#include "server/proxy_harness.hpp"
#include "support/fake_openai.hpp"
#include "text/format.hpp"

// The replaced operators pair malloc with free; g++ cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Only the proxy's worker thread counts: the client and the fake upstream run on others.
thread_local bool t_counted = false;
std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::uint64_t> g_alloc_bytes{0};
// While set, each counted allocation prints its size and call stack on stderr
// (BENCH_ALLOC_TRACE=1 sets it for one request after the warm-up).
std::atomic<bool> g_trace{false};
thread_local bool t_in_trace = false;

void trace_allocation(std::size_t size) {
  if (t_in_trace) return;
  t_in_trace = true;
  void* frames[24];
  const int n = ::backtrace(frames, 24);
  std::fprintf(stderr, "--- alloc %zu bytes\n", size);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  t_in_trace = false;
}

void* counted_alloc(std::size_t size, std::size_t align = 0) {
  if (t_counted) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_alloc_bytes.fetch_add(size, std::memory_order_relaxed);
    if (g_trace.load(std::memory_order_relaxed)) trace_allocation(size);
  }
  if (size == 0) size = 1;
  void* p = nullptr;
  if (align > alignof(std::max_align_t)) {
    if (::posix_memalign(&p, align, size) != 0) p = nullptr;
  } else {
    p = std::malloc(size);
  }
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = counted_alloc(size, static_cast<std::size_t>(align))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  if (void* p = counted_alloc(size, static_cast<std::size_t>(align))) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quellmir::http::testing::RawClient;
using quellmir::testing_support::FakeOpenAi;
using FakeReply = quellmir::testing_support::Reply;

// A code-assistant turn padded to about `size` bytes with a pasted source file, as the
// load test sends.
std::string request_body(std::size_t size, bool stream) {
  std::string head = R"({"model":"bench-model","stream":)";
  head += stream ? "true" : "false";
  head += R"(,"messages":[{"role":"system","content":"You are a helpful coding assistant."},)"
          R"({"role":"user","content":"Can you add logging to this function?"},)"
          R"({"role":"assistant","content":"Sure, please paste the file."},)";
  std::string tail = "]";
  if (stream) tail += R"(,"stream_options":{"include_usage":true})";
  tail += "}";
  std::string text = "Please fix the bug in this code:\n";
  for (int n = 0; head.size() + text.size() + tail.size() + 64 < size; ++n) {
    text += "    let value_" + std::to_string(n) + " = compute(\"input " + std::to_string(n) + "\", " +
            std::to_string(n) + " * 2); // step " + std::to_string(n) + "\n";
  }
  std::string body = head + R"({"role":"user","content":)";
  quellmir::text::append_json_string(body, text);
  body += "}" + tail;
  return body;
}

FakeReply stream_reply() {
  std::vector<std::string> events;
  for (int i = 0; i < 200; ++i) {
    events.push_back(R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
                     R"("model":"bench-model","choices":[{"index":0,"delta":{"content":"token)" +
                     std::to_string(i) + R"( "},"finish_reason":null}]})");
  }
  events.push_back(R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
                   R"("model":"bench-model","choices":[],"usage":{"prompt_tokens":1024,)"
                   R"("completion_tokens":200,"total_tokens":1224}})");
  events.push_back("[DONE]");
  return FakeReply::sse(events);
}

/// The proxy on one io_context run by one thread whose allocations are counted.
class Proxy {
 public:
  explicit Proxy(FakeReply reply) : upstream_(std::move(reply)), local_() {
    auto c = quellmir::server::testing::test_config(upstream_.url("/v1"), local_.url());
    auto server = quellmir::server::ProxyServer::create(quellmir::http::Executors(io_.get_executor()), c);
    if (!server) throw std::runtime_error("create failed: " + server.error().debug());
    auto port = std::make_shared<std::promise<std::uint16_t>>();
    auto listening = port->get_future();
    asio::co_spawn(io_, run(std::move(*server), port), asio::detached);
    thread_ = std::thread([this] {
      t_counted = true;
      quellmir::http::run_worker(io_);
    });
    if (listening.wait_for(10s) != std::future_status::ready) {
      stop();
      throw std::runtime_error("the proxy did not start listening");
    }
    port_ = listening.get();
    ::pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_);
  }
  ~Proxy() { stop(); }

  std::uint16_t port() const { return port_; }
  /// CPU time of the proxy's thread so far, in microseconds.
  double cpu_us() const {
    timespec ts{};
    ::clock_gettime(cpu_clock_, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  }

 private:
  static asio::awaitable<void> run(quellmir::server::ProxyServer server,
                                   std::shared_ptr<std::promise<std::uint16_t>> on_port) {
    quellmir::server::ProxyServer::ListeningHook hook = [on_port](const asio::ip::tcp::endpoint& e) {
      on_port->set_value(e.port());
    };
    co_await std::move(server).run(std::move(hook));
  }
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  FakeOpenAi upstream_;
  FakeOpenAi local_;
  asio::io_context io_{1};
  std::thread thread_;
  std::uint16_t port_ = 0;
  clockid_t cpu_clock_{};
};

void measure(benchmark::State& state, FakeReply reply, const std::string& request, std::string_view done_marker) {
  Proxy proxy(std::move(reply));
  RawClient client(proxy.port());
  // Warm-up: connections to the upstream, thread caches, the log's line buffer.
  for (int i = 0; i < 50; ++i) {
    auto r = client.exchange(request);
    if (!r || r->status != 200 || r->body.find(done_marker) == std::string::npos) {
      state.SkipWithError("the warm-up request failed");
      return;
    }
  }
  if (std::getenv("BENCH_ALLOC_TRACE") != nullptr) {
    g_trace = true;
    client.exchange(request);
    g_trace = false;
  }
  const auto allocs0 = g_allocs.load();
  const auto bytes0 = g_alloc_bytes.load();
  const double cpu0 = proxy.cpu_us();
  for (auto _ : state) {
    auto r = client.exchange(request);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs/req"] = static_cast<double>(g_allocs.load() - allocs0) / n;
  state.counters["alloc_bytes/req"] = static_cast<double>(g_alloc_bytes.load() - bytes0) / n;
  state.counters["cpu_us/req"] = (proxy.cpu_us() - cpu0) / n;
  state.SetItemsProcessed(state.iterations());
}

std::string post(const std::string& body, std::string_view extra_headers) {
  return quellmir::http::testing::post_text("/v1/chat/completions", body,
                                            "content-type: application/json\r\n" + std::string(extra_headers));
}

void BM_Bypass4k(benchmark::State& state) {
  measure(state, FakeReply::completion("Here is the change you asked for.", 1024, 9),
          post(request_body(4096, false), "x-quellmir-bypass: true\r\n"), "chat.completion");
}
BENCHMARK(BM_Bypass4k)->UseRealTime();

void BM_Stream4k(benchmark::State& state) {
  measure(state, stream_reply(), post(request_body(4096, true), ""), "[DONE]");
}
BENCHMARK(BM_Stream4k)->UseRealTime();

void BM_Health(benchmark::State& state) {
  measure(state, FakeReply::completion("unused"), quellmir::http::testing::request_text("GET", "/health"), "{");
}
BENCHMARK(BM_Health)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string log_mode = "pretty";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--log=", 6) == 0) {
      log_mode = argv[i] + 6;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  // The log writes to standard output: that goes to /dev/null, the table to what it was.
  std::fflush(stdout);
  const int table_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDOUT_FILENO);
  ::close(null_fd);
  std::ofstream table("/proc/self/fd/" + std::to_string(table_fd));
  if (log_mode != "off") {
    quellmir::log::Options options;
    options.filter = "info";
    options.format = log_mode == "json" ? quellmir::log::Format::Json : quellmir::log::Format::Pretty;
    options.color = false;
    if (auto installed = quellmir::log::install(options); !installed) {
      std::fprintf(stderr, "log: %s\n", installed.error().c_str());
      return 1;
    }
  }
  benchmark::Initialize(&count, args.data());
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&table);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
