// The program under sustained mixed load: hundreds of keep-alive connections over every
// non-streaming path and hundreds of concurrent streams at once. Every answer must be the
// expected one, the counters on /stats must add up to what the clients saw, resident
// memory must stay flat after warm-up, and every descriptor must be given back.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stress/load_upstream.hpp"
#include "stress/proxy_process.hpp"

namespace quellmir::stress {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The load's shape. The duration can be stretched for a manual soak with
// QUELLMIR_STRESS_SECONDS; under AddressSanitizer it is shorter, the connection counts stay.
constexpr std::chrono::seconds kLoadDuration{kSanitized ? 12 : 30};
constexpr unsigned kKeepAliveConnections = 256;
constexpr unsigned kStreamConnections = 200;
// Pace of the streamed events: a stream lasts kStreamEvents gaps.
constexpr std::chrono::milliseconds kEventGap{100};
// Leak bound for resident memory between the end of warm-up and the end of the load.
constexpr double kRssGrowthFactor = 1.20;
constexpr std::uint64_t kRssGrowthSlack = 16u << 20;

std::chrono::seconds load_duration() {
  if (const char* s = std::getenv("QUELLMIR_STRESS_SECONDS")) {
    const int n = std::atoi(s);
    if (n > 0) return std::chrono::seconds(n);
  }
  return kLoadDuration;
}

enum Kind : std::size_t { Shell, Design, Bypass, Health, Stats, Models, StreamRemote, StreamLocal, kKinds };
constexpr std::array<std::string_view, kKinds> kKindNames = {"shell",  "design", "bypass",        "health",
                                                             "stats",  "models", "stream-remote", "stream-local"};
constexpr std::size_t kPlainKinds = 6;

std::string request_for(Kind kind) {
  using http::testing::post_text;
  using http::testing::request_text;
  const std::string json = "content-type: application/json\r\n";
  switch (kind) {
    case Shell:
      return post_text("/v1/chat/completions",
                       chat_body(kRemoteModel, "list the files " + std::string(kShellMarker)), json);
    case Design:
      return post_text("/v1/chat/completions", chat_body(kRemoteModel, "design a cache for the load run"), json);
    case Bypass:
      return post_text("/v1/chat/completions", chat_body(kRemoteModel, "straight through"),
                       json + "x-quellmir-bypass: true\r\nauthorization: Bearer sk-load\r\n");
    case Health: return request_text("GET", "/health");
    case Stats: return request_text("GET", "/stats");
    case Models: return request_text("GET", "/v1/models");
    case StreamRemote:
      return post_text("/v1/chat/completions", chat_body(kRemoteModel, "stream it", true),
                       json + "authorization: Bearer sk-load\r\n");
    case StreamLocal:
      return post_text("/v1/chat/completions", chat_body(kLocalModel, "stream it locally", true), json);
    case kKinds: break;
  }
  return {};
}

// Why an answer is not the expected one; empty when it is.
std::string check_answer(Kind kind, const bhttp::response<bhttp::string_body>& res) {
  if (res.result_int() != 200) return fmt::format("status {}: {}", res.result_int(), res.body().substr(0, 200));
  const std::string& b = res.body();
  bool ok = false;
  switch (kind) {
    // Answered by the local model, which says SHELL to everything that names the marker.
    case Shell: ok = b.find(R"(\"intent\": \"SHELL\")") != std::string::npos; break;
    case Design:
    case Bypass: ok = b.find(kWholeContent) != std::string::npos; break;
    case Health: ok = b == R"({"service":"quellmir","status":"healthy","version":"0.1.0"})"; break;
    case Stats: ok = b.find("\"requests_processed\":") != std::string::npos; break;
    case Models: ok = b.find(kLocalModel) != std::string::npos; break;
    case StreamRemote:
    case StreamLocal:
      ok = res[bhttp::field::content_type] == "text/event-stream" &&
           b.find(fmt::format("tok{} ", kStreamEvents - 1)) != std::string::npos && b.ends_with("data: [DONE]\n\n");
      break;
    case kKinds: break;
  }
  return ok ? std::string() : "unexpected body: " + b.substr(0, 200);
}

// What the clients saw. Touched only by the client thread until it is joined.
struct Tally {
  std::array<std::uint64_t, kKinds> ok{};
  std::uint64_t errors = 0;
  std::vector<std::string> first_errors;

  void fail(std::string what) {
    ++errors;
    if (first_errors.size() < 10) first_errors.push_back(std::move(what));
  }
};

class LoadClient {
 public:
  LoadClient(std::uint16_t port, Clock::time_point end) : port_(port), end_(end) {}

  void start() {
    for (unsigned i = 0; i < kKeepAliveConnections; ++i) asio::co_spawn(io_, plain_connection(i), asio::detached);
    for (unsigned i = 0; i < kStreamConnections; ++i) asio::co_spawn(io_, stream_connection(i), asio::detached);
    thread_ = std::thread([this] { io_.run_for(end_ - Clock::now() + 60s); });
  }
  void join() { thread_.join(); }
  const Tally& tally() const { return tally_; }

 private:
  // Sends one request on `stream` and reads the answer; false when the connection is gone.
  asio::awaitable<bool> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, Kind kind) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    const std::string text = request_for(kind);
    stream.expires_after(30s);
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), tuple); ec) {
      tally_.fail(fmt::format("{}: write: {}", kKindNames[kind], ec.message()));
      co_return false;
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1u << 20);
    stream.expires_after(30s);
    if (auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, tuple); ec) {
      tally_.fail(fmt::format("{}: read: {}", kKindNames[kind], ec.message()));
      co_return false;
    }
    const auto& res = parser.get();
    if (auto why = check_answer(kind, res); !why.empty()) {
      tally_.fail(fmt::format("{}: {}", kKindNames[kind], why));
    } else {
      ++tally_.ok[kind];
    }
    co_return res.keep_alive();
  }

  asio::awaitable<std::optional<beast::tcp_stream>> connect() {
    beast::tcp_stream stream(io_);
    stream.expires_after(30s);
    auto [ec] = co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      tally_.fail("connect: " + ec.message());
      co_return std::nullopt;
    }
    co_return std::move(stream);
  }

  // One keep-alive connection cycling through the non-streaming kinds.
  asio::awaitable<void> plain_connection(unsigned index) {
    auto stream = co_await connect();
    if (!stream) co_return;
    beast::flat_buffer buffer;
    for (std::size_t k = index; Clock::now() < end_; ++k) {
      if (!co_await exchange(*stream, buffer, static_cast<Kind>(k % kPlainKinds))) co_return;
    }
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // One connection streaming answers one after the other, to the upstream or the local model.
  asio::awaitable<void> stream_connection(unsigned index) {
    auto stream = co_await connect();
    if (!stream) co_return;
    beast::flat_buffer buffer;
    const Kind kind = index % 2 == 0 ? StreamRemote : StreamLocal;
    while (Clock::now() < end_) {
      if (!co_await exchange(*stream, buffer, kind)) co_return;
    }
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::io_context io_{1};
  std::uint16_t port_;
  Clock::time_point end_;
  Tally tally_;
  std::thread thread_;
};

TEST(Load, MixedKeepAliveAndStreamsStayCorrectFlatAndGiveBackEveryDescriptor) {
  const auto duration = load_duration();
  auto upstream = std::make_unique<LoadUpstream>(LoadUpstream::Role::Upstream, kEventGap);
  auto local = std::make_unique<LoadUpstream>(LoadUpstream::Role::LocalModel, kEventGap);
  ProxyProcess proxy({.upstream_base = upstream->url("/v1"),
                      .local_endpoint = local->url("/v1/chat/completions"),
                      .upstream_timeout_secs = 120,
                      .log_level = "error",
                      // Freed memory that AddressSanitizer holds back would look like growth.
                      .extra_asan_options = kSanitized ? "quarantine_size_mb=8" : ""});
  const std::size_t fds_at_start = proxy.open_fds();
  const std::string fds_listing_at_start = proxy.fd_listing();

  const auto begin = Clock::now();
  LoadClient client(proxy.port(), begin + duration);
  client.start();

  // Resident memory once a second; the first third of the run (half under the
  // sanitizers, whose allocator fills its caches first) is warm-up.
  std::vector<std::uint64_t> rss;
  std::optional<std::uint64_t> rss_warm;
  std::size_t fds_peak = 0;
  for (auto t = begin + 1s; t <= begin + duration; t += 1s) {
    std::this_thread::sleep_until(t);  // a sampling schedule, not a synchronisation
    rss.push_back(proxy.rss_bytes());
    fds_peak = std::max(fds_peak, proxy.open_fds());
    if (!rss_warm && t >= begin + duration / (kSanitized ? 2 : 3)) rss_warm = rss.back();
  }
  const std::uint64_t rss_end = proxy.rss_bytes();
  client.join();
  const Tally& tally = client.tally();

  std::string series;
  for (auto r : rss) series += fmt::format("{} ", r >> 20);
  std::uint64_t answers = 0;
  for (auto n : tally.ok) answers += n;
  std::cout << fmt::format("load: {}s, {} answers ({:.0f}/s), {} streams; RSS MiB per second: {}; fds start {} peak {}\n",
                           duration.count(), answers, static_cast<double>(answers) / duration.count(),
                           tally.ok[StreamRemote] + tally.ok[StreamLocal], series, fds_at_start, fds_peak);

  EXPECT_EQ(tally.errors, 0u) << ::testing::PrintToString(tally.first_errors);
  for (std::size_t k = 0; k < kKinds; ++k) EXPECT_GT(tally.ok[k], 0u) << kKindNames[k];
  EXPECT_GE(fds_peak, fds_at_start + kKeepAliveConnections + kStreamConnections) << "the load was not concurrent";

  // The counters agree with what the clients saw, and with what the upstreams served.
  const auto stats = proxy.stats();
  const auto remote_streams = tally.ok[StreamRemote];
  const auto local_streams = tally.ok[StreamLocal];
  EXPECT_EQ(member_u64(stats, {"requests_processed"}),
            tally.ok[Shell] + tally.ok[Design] + tally.ok[Bypass] + remote_streams + local_streams);
  EXPECT_EQ(member_u64(stats, {"local", "requests"}), tally.ok[Shell]);
  EXPECT_EQ(member_u64(stats, {"remote", "requests"}), tally.ok[Design]);
  EXPECT_EQ(member_u64(stats, {"remote", "bypass_requests"}), tally.ok[Bypass]);
  EXPECT_EQ(member_u64(stats, {"remote", "input_tokens"}), (tally.ok[Design] + tally.ok[Bypass]) * kWholePromptTokens);
  EXPECT_EQ(member_u64(stats, {"remote", "stream_requests"}), remote_streams);
  EXPECT_EQ(member_u64(stats, {"remote", "stream_input_tokens"}), remote_streams * kStreamPromptTokens);
  EXPECT_EQ(member_u64(stats, {"remote", "stream_output_tokens"}), remote_streams * kStreamEvents);
  EXPECT_EQ(member_u64(stats, {"remote", "stream_mid_errors"}), 0u);
  EXPECT_EQ(member_u64(stats, {"llm", "requests"}), tally.ok[Shell]);
  EXPECT_EQ(member_u64(stats, {"llm", "stream_requests"}), local_streams);
  EXPECT_EQ(member_u64(stats, {"llm", "stream_output_tokens"}), local_streams * kStreamEvents);
  EXPECT_EQ(member_u64(stats, {"per_model", kRemoteModel, "requests"}), tally.ok[Design] + tally.ok[Bypass]);
  EXPECT_EQ(member_u64(stats, {"per_model", kRemoteModel, "stream_requests"}), remote_streams);
  EXPECT_EQ(member_u64(stats, {"per_model", kLocalModel, "stream_requests"}), local_streams);
  const auto served = upstream->counts();
  EXPECT_EQ(served.whole, tally.ok[Design] + tally.ok[Bypass]);
  EXPECT_EQ(served.streams_finished, remote_streams);
  EXPECT_EQ(served.streams_cut, 0u);
  const auto classified = local->counts();
  // One answer per local-only request, and at most one verdict per pipeline request:
  // requests whose text is being asked already join that call.
  EXPECT_GT(classified.whole, tally.ok[Shell]) << "no verdict was asked for";
  EXPECT_LE(classified.whole, 2 * tally.ok[Shell] + tally.ok[Design])
      << "more than one verdict call for a pipeline request";
  EXPECT_EQ(classified.streams_finished, local_streams);

  // A leak check, not a timing check: memory after warm-up stays where it was.
  ASSERT_TRUE(rss_warm.has_value());
  EXPECT_LE(rss_end, static_cast<std::uint64_t>(static_cast<double>(*rss_warm) * kRssGrowthFactor) + kRssGrowthSlack)
      << "RSS MiB per second: " << series;

  // Descriptors: the clients are gone; pooled upstream connections go once the upstreams
  // are gone and a request makes each pool look at them again. Each worker thread has
  // pools of its own and client connections are dealt to the workers in turn, so each
  // kind of request is sent once per worker (one connection each).
  upstream.reset();
  local.reset();
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  const auto deadline = Clock::now() + 20s;
  std::size_t fds = proxy.open_fds();
  while (fds > fds_at_start && Clock::now() < deadline) {
    for (unsigned w = 0; w < workers; ++w) {
      const auto design = proxy.chat(chat_body(kRemoteModel, "design after the load"));
      EXPECT_TRUE(design && design->status == 502);
    }
    for (unsigned w = 0; w < workers; ++w) {
      const auto direct = proxy.chat(chat_body(kLocalModel, "local after the load"));
      EXPECT_TRUE(direct && direct->status == 502);
    }
    fds = proxy.wait_fds_at_most(fds_at_start, 500ms);
  }
  // Every client closed after a complete answer; a connection still open here (say, in
  // CLOSE_WAIT: the client closed and the proxy never noticed) is a leak.
  const std::string listing = proxy.fd_listing();
  EXPECT_LE(fds, fds_at_start) << "descriptors at start:\n" << fds_listing_at_start << "now:\n" << listing;
  EXPECT_TRUE(proxy.healthy());
  EXPECT_TRUE(proxy.running());
  EXPECT_EQ(proxy.process().err(), "");
}

}  // namespace
}  // namespace quellmir::stress
