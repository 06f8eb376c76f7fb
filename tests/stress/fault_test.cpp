// The program under faults, many at once: an upstream that dies or stalls mid-answer,
// clients that vanish mid-stream, malformed HTTP/1.1 and HTTP/2, bodies at the size limit.
// After each the counters say what happened, no descriptor is left behind and the
// program still serves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "inbound/h2_frames.hpp"
#include "inbound/server.hpp"
#include "stress/proxy_process.hpp"
#include "support/case_name.hpp"
#include "support/fake_openai.hpp"

namespace quellmir::stress {
namespace {

using http::testing::H2Client;
using http::testing::RawClient;
using testing_support::FakeOpenAi;
using testing_support::Reply;

constexpr auto kBound = 10s;
const std::string kJson = "content-type: application/json\r\n";

std::string delta_event(std::string_view text) {
  return fmt::format(
      R"(data: {{"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-stress","choices":[{{"index":0,"delta":{{"content":"{}"}}}}]}})"
      "\n\n",
      text);
}

std::string usage_event(unsigned prompt, unsigned completion) {
  return fmt::format(R"(data: {{"choices":[],"usage":{{"prompt_tokens":{},"completion_tokens":{}}}}})"
                     "\n\n",
                     prompt, completion);
}

std::string stream_request(std::string_view model = kRemoteModel) {
  return http::testing::post_text("/v1/chat/completions", chat_body(model, "stream please", true), kJson);
}

// Opens stream 1 with a streaming chat request over h2c.
bool h2_stream_request(H2Client& client) {
  using namespace http::testing;
  const std::string body = chat_body(kRemoteModel, "stream please", true);
  std::string block = "\x83\x86";  // :method POST, :scheme http
  hpack_field(block, 4, {}, "/v1/chat/completions");
  hpack_field(block, 1, {}, "127.0.0.1");
  hpack_field(block, 31, {}, "application/json");
  hpack_field(block, 28, {}, std::to_string(body.size()));
  return client.raw().send(frame_bytes(kHeaders, kEndHeaders, 1, block) + frame_bytes(kData, kEndStream, 1, body));
}

// Runs `body(i)` for i in [0, n) on n threads at once and joins them.
void in_parallel(unsigned n, const std::function<void(unsigned)>& body) {
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads.emplace_back(body, i);
  for (auto& t : threads) t.join();
}

class Faults : public ::testing::Test {
 protected:
  // The local model is down, so the pipeline falls back to the keyword classifier.
  Faults() : local_(Reply::text(503, "down")) {}

  void start(unsigned upstream_timeout_secs = 120, std::string server_lines = {}) {
    proxy_.emplace(ProcessOptions{.upstream_base = upstream_.url("/v1"),
                                  .local_endpoint = local_.url("/v1/chat/completions"),
                                  .upstream_timeout_secs = upstream_timeout_secs,
                                  .log_level = "error",
                                  .server_lines = std::move(server_lines)});
    fds_at_start_ = proxy_->open_fds();
  }

  void TearDown() override {
    if (!proxy_) return;
    EXPECT_TRUE(proxy_->healthy());
    EXPECT_TRUE(proxy_->running());
    EXPECT_EQ(proxy_->process().err(), "");
  }

  // Descriptors back where they were after start-up (no client and no upstream connection open).
  void expect_fds_at_start() {
    const auto fds = proxy_->wait_fds_at_most(fds_at_start_, kBound);
    EXPECT_LE(fds, fds_at_start_) << "descriptors at start " << fds_at_start_;
  }

  FakeOpenAi upstream_;
  FakeOpenAi local_;
  std::optional<ProxyProcess> proxy_;
  std::size_t fds_at_start_ = 0;
};

// ---- An answer larger than server.max-answer-bytes (64 MiB by default) ----

struct LargeAnswerCase {
  const char* name;
  bool announced;                 // with a content-length, else chunked
  std::uint64_t max_peak_growth;  // bytes the proxy's peak RSS may grow by
};

class LargeAnswer : public Faults, public ::testing::WithParamInterface<LargeAnswerCase> {};

TEST_P(LargeAnswer, Is502AndTheProgramStaysSmall) {
  constexpr std::size_t kAnswer = 100u << 20;
  constexpr std::size_t kPiece = 1u << 20;
  if (GetParam().announced) {
    upstream_.push(Reply::json(std::string(kAnswer, ' ')));
  } else {
    upstream_.push(Reply::stream(std::vector<Reply::Chunk>(kAnswer / kPiece, Reply::Chunk{std::string(kPiece, ' ')}),
                                 "application/json"));
  }
  start();
  ASSERT_TRUE(proxy_->healthy());
  const auto before = proxy_->peak_rss_bytes();
  const auto reply = proxy_->chat(chat_body(kRemoteModel, "hi"), "x-quellmir-bypass: true\r\n");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 502u);
  EXPECT_EQ(reply->body,
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream )"
            R"(response: answer larger than 67108864 bytes"}})");
  const auto growth = proxy_->peak_rss_bytes() - before;
  RecordProperty("peak_rss_growth", std::to_string(growth));
  // AddressSanitizer's shadow memory and the freed buffers its allocator holds back add to
  // what the answer itself takes.
  constexpr std::uint64_t kSanitizerSlack = kSanitized ? std::uint64_t{96} << 20 : 0;
  EXPECT_LT(growth, GetParam().max_peak_growth + kSanitizerSlack) << growth;
  EXPECT_TRUE(upstream_.wait_for_peer_closed(1, kBound));
  expect_fds_at_start();
}

INSTANTIATE_TEST_SUITE_P(Answers, LargeAnswer,
                         ::testing::ValuesIn(std::vector<LargeAnswerCase>{
                             // Refused on its head: nothing of the body is read.
                             {"Announced", true, 8u << 20},
                             // Read up to the limit, then dropped.
                             {"Chunked", false, (64u << 20) + (24u << 20)},
                         }),
                         testing_support::CaseName());

// ---- Answers read whole share server.max-buffered-bytes ----

// Reads one answer of `body_size` bytes whose head is already partly in `seen`.
std::string read_answer(RawClient& client, std::string seen, std::size_t body_size) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    const auto end = seen.find("\r\n\r\n");
    if (end != std::string::npos && seen.size() - end - 4 >= body_size) return seen;
    if (std::chrono::steady_clock::now() >= deadline) return seen;
    const std::string more = client.receive_some(1 << 20, 1s);
    if (more.empty() && std::chrono::steady_clock::now() >= deadline) return seen;
    seen += more;
  }
}

// MiB from the environment variable `name`, or `fallback`.
std::size_t mib_from_env(const char* name, std::size_t fallback) {
  const char* s = std::getenv(name);
  return (s != nullptr && std::atoi(s) > 0 ? static_cast<std::size_t>(std::atoi(s)) : fallback) << 20;
}

// A chat answer of exactly `size` bytes: one long content string, its usage at the end.
std::string long_answer(std::size_t size) {
  const std::string head = R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")";
  const std::string tail = R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST_F(Faults, AnswersReadWholeWaitForRoomInTheBufferBudget) {
  // Two answers do not fit at once; without the budget three would hold 144 MiB. The
  // sizes scale by hand (QUELLMIR_STRESS_ANSWER_MIB, QUELLMIR_STRESS_BUDGET_MIB); the
  // answer is JSON, so its usage scan takes its part of the peak.
  const std::size_t kAnswer = mib_from_env("QUELLMIR_STRESS_ANSWER_MIB", 48);
  const std::uint64_t kBudget = mib_from_env("QUELLMIR_STRESS_BUDGET_MIB", 64);
  upstream_.set_default(Reply::json(long_answer(kAnswer)));
  start(3, fmt::format("  max-answer-bytes: {}\n  max-buffered-bytes: {}\n", kBudget - (8u << 20), kBudget));
  ASSERT_TRUE(proxy_->healthy());
  const auto before = proxy_->peak_rss_bytes();
  const std::string request = http::testing::post_text(
      "/v1/chat/completions", chat_body(kRemoteModel, "hi"), kJson + "x-quellmir-bypass: true\r\n");

  // The first answer has been read whole once it begins; its client then takes nothing,
  // so the answer stays held.
  RawClient first(proxy_->port());
  ASSERT_TRUE(first.send(request));
  std::string first_seen = first.receive_some(16, kBound);
  ASSERT_TRUE(first_seen.starts_with("HTTP/1.1 200")) << first_seen;

  // The second finds no room and gives up at its time limit (3 s).
  const auto second = proxy_->exchange(request);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 502u);
  EXPECT_EQ(second->body,
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream )"
            R"(response: server busy, answer buffers full"}})");

  // The third waits as well, and gets the room once the first answer has gone out.
  std::optional<http::testing::Reply> third;
  std::thread third_client([&] { third = proxy_->exchange(request); });
  EXPECT_TRUE(upstream_.wait_for_requests(3, kBound));
  first_seen = read_answer(first, std::move(first_seen), kAnswer);
  third_client.join();
  EXPECT_TRUE(first_seen.ends_with(std::string(1024, 'a') + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})"));
  EXPECT_EQ(first_seen.size() - first_seen.find("\r\n\r\n") - 4, kAnswer);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status, 200u);
  EXPECT_EQ(third->body.size(), kAnswer);

  // Nothing stays held: the room of the failed read came back too.
  const auto again = proxy_->exchange(request);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200u);
  EXPECT_EQ(again->body.size(), kAnswer);

  const auto growth = proxy_->peak_rss_bytes() - before;
  RecordProperty("peak_rss_growth", std::to_string(growth));
  constexpr std::uint64_t kSanitizerSlack = kSanitized ? std::uint64_t{96} << 20 : 0;
  EXPECT_LT(growth, kBudget + (64u << 20) + kSanitizerSlack) << growth;
}

// ---- The upstream dies in the middle of its answers ----

TEST_F(Faults, UpstreamDyingMidStreamAbortsEveryAnswerAndCountsEach) {
  constexpr unsigned kClients = 24;
  const std::string partial = delta_event("Hel") + "data: {\"choi";
  upstream_.set_default(Reply::close_mid_body(partial, partial.size() + 100));
  start();

  std::vector<std::string> seen(kClients);
  std::vector<char> closed(kClients, 0);
  in_parallel(kClients, [&](unsigned i) {
    RawClient client(proxy_->port());
    if (client.send(stream_request())) closed[i] = client.wait_closed(kBound, &seen[i]);
  });
  for (unsigned i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(closed[i]);
    EXPECT_TRUE(seen[i].starts_with("HTTP/1.1 200 ")) << seen[i];
    EXPECT_NE(seen[i].find(R"("content":"Hel")"), std::string::npos) << seen[i];
    EXPECT_FALSE(seen[i].ends_with("0\r\n\r\n")) << "no terminating chunk after a broken upstream";
  }

  const auto stats = proxy_->stats();
  EXPECT_EQ(member_u64(stats, {"remote", "stream_requests"}), kClients);
  EXPECT_EQ(member_u64(stats, {"remote", "stream_mid_errors"}), kClients);
  EXPECT_TRUE(proxy_->process().wait_for_out("Stream mid-response disconnect (model=gpt-stress", kBound));
  expect_fds_at_start();

  // The same upstream, healthy again, is served as before.
  upstream_.set_default(Reply::completion("back", 3, 2, "gpt-stress"));
  const auto reply = proxy_->chat(chat_body(kRemoteModel, "hello"), "x-quellmir-bypass: true\r\n");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200u);
  EXPECT_NE(reply->body.find("back"), std::string::npos);
}

// ---- Clients go away in the middle of their streams ----

TEST_F(Faults, ClientsVanishingMidStreamCancelTheirUpstreamTransfers) {
  constexpr unsigned kClients = 48;
  const std::string first = delta_event("first");
  // The second event would come only long after the test's bounds.
  upstream_.set_default(Reply::stream({{first, 0ms}, {usage_event(7, 3), 120s}}));
  start();

  // Half over HTTP/1.1 (connection closed), half over h2c (connection dropped).
  std::vector<char> got_first(kClients, 0);
  in_parallel(kClients, [&](unsigned i) {
    if (i % 2 == 0) {
      RawClient client(proxy_->port());
      if (!client.send(stream_request())) return;
      std::string seen;
      for (int k = 0; k < 50 && seen.find(first) == std::string::npos; ++k) {
        const auto piece = client.receive_some(65536, kBound);
        if (piece.empty()) break;
        seen += piece;
      }
      got_first[i] = seen.find(first) != std::string::npos;
    } else {
      H2Client client(proxy_->port());
      if (!client.handshake() || !h2_stream_request(client)) return;
      const auto data = client.await_frame(http::testing::kData, 1, kBound);
      got_first[i] = data && data->payload == first;
    }
    // Leaving the scope closes the connection with the stream still open.
  });
  for (unsigned i = 0; i < kClients; ++i) EXPECT_TRUE(got_first[i]) << i;

  EXPECT_TRUE(upstream_.wait_for_peer_closed(kClients, kBound))
      << "upstream connections closed by the proxy: " << upstream_.peer_closed();
  expect_fds_at_start();
  const auto stats = proxy_->stats();
  EXPECT_EQ(member_u64(stats, {"remote", "stream_requests"}), kClients);
  EXPECT_EQ(member_u64(stats, {"remote", "stream_mid_errors"}), 0u) << "a vanished client is no upstream failure";
  EXPECT_EQ(member_u64(stats, {"remote", "stream_input_tokens"}), 0u);
}

// ---- An upstream slower than the configured time limit ----

enum class Path { Bypass, Pipeline, Stream };

struct SlowCase {
  const char* name;
  Path path;
  Reply reply;
  unsigned status;
  // Start of the answer body; for a stream that is cut, what arrived before the cut.
  std::string body_start;
  // A line the program logs for it; empty when it logs nothing.
  std::string log;
};

const std::string kSlowFirst = delta_event("slow");

std::vector<SlowCase> slow_cases() {
  const std::string call_failed =
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )";
  return {
      {"BypassHeadNeverComes", Path::Bypass, Reply::hang(), 502, call_failed, ""},
      {"BypassBodyStalls", Path::Bypass, Reply::stream({{R"({"id":)", 0ms}, {"}", 30s}}, "application/json"), 502,
       R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream response: )", ""},
      {"PipelineHeadNeverComes", Path::Pipeline, Reply::hang(), 502, call_failed,
       "Non-stream connect failed (model=gpt-stress elapsed=1."},
      {"StreamHeadNeverComes", Path::Stream, Reply::hang(), 502, call_failed,
       "Stream connect failed (model=gpt-stress elapsed=1."},
      {"StreamBodyStalls", Path::Stream, Reply::stream({{kSlowFirst, 0ms}, {usage_event(1, 1), 30s}}), 200,
       kSlowFirst, "Stream mid-response disconnect (model=gpt-stress elapsed=1."},
  };
}

class SlowUpstream : public Faults, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowUpstream, IsCutOffAtTheTimeLimitWithTheSpecifiedAnswer) {
  const SlowCase& c = GetParam();
  upstream_.set_default(c.reply);
  start(/*upstream_timeout_secs=*/1);

  RawClient client(proxy_->port());
  std::string request;
  switch (c.path) {
    case Path::Bypass:
      request = http::testing::post_text("/v1/chat/completions", chat_body(kRemoteModel, "hello"),
                                         kJson + "x-quellmir-bypass: true\r\n");
      break;
    case Path::Pipeline:
      request = http::testing::post_text("/v1/chat/completions", chat_body(kRemoteModel, "design a cache"), kJson);
      break;
    case Path::Stream: request = stream_request(); break;
  }
  ASSERT_TRUE(client.send(request));
  if (c.status == 200) {
    // The head went out before the limit struck: the answer is cut off, not completed.
    std::string seen;
    ASSERT_TRUE(client.wait_closed(kBound, &seen));
    EXPECT_TRUE(seen.starts_with("HTTP/1.1 200 ")) << seen;
    EXPECT_NE(seen.find(c.body_start), std::string::npos) << seen;
    EXPECT_FALSE(seen.ends_with("0\r\n\r\n")) << seen;
    if (c.path == Path::Stream) {
      EXPECT_NE(seen.find("event: error\ndata: {\"error\":{\"code\":\"UPSTREAM_TIMEOUT\""),
                std::string::npos)
          << seen;
    }
  } else {
    const auto reply = client.read_reply(false, kBound);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_TRUE(reply->body.starts_with(c.body_start)) << reply->body;
  }
  if (!c.log.empty()) {
    ASSERT_TRUE(proxy_->process().wait_for_out(c.log, kBound)) << proxy_->process().out();
    const auto out = proxy_->process().out();
    const auto line = out.substr(out.find(c.log));
    EXPECT_NE(line.substr(0, line.find('\n')).find("timeout=true"), std::string::npos) << line;
  }
  const auto stats = proxy_->stats();
  EXPECT_EQ(member_u64(stats, {"remote", "stream_mid_errors"}), c.status == 200 ? 1u : 0u);
  EXPECT_EQ(member_u64(stats, {"requests_processed"}), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, SlowUpstream, ::testing::ValuesIn(slow_cases()), testing_support::CaseName{});

// ---- Malformed requests ----

enum class Protocol { H1, H2 };

struct MalformedCase {
  const char* name;
  Protocol protocol;
  std::string bytes;
};

std::string h2_with(std::string_view after_preface) {
  return std::string(http::testing::kH2Preface) + std::string(after_preface);
}

std::vector<MalformedCase> malformed_cases() {
  using http::testing::frame_bytes;
  const std::string settings = frame_bytes(http::testing::kSettings, 0, 0, {});
  return {
      {"GarbageRequestLine", Protocol::H1, "HELLO THERE FRIEND\r\n\r\n"},
      {"HeaderWithoutColon", Protocol::H1, "GET /health HTTP/1.1\r\nhost 127.0.0.1\r\n\r\n"},
      {"ContentLengthNotANumber", Protocol::H1,
       "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-length: lots\r\n\r\n"},
      {"TwoContentLengths", Protocol::H1,
       "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\ncontent-length: 3\r\n\r\n{}"},
      {"BadChunkSize", Protocol::H1,
       "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
       "transfer-encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"},
      {"HeaderBlockOf200KiB", Protocol::H1, "GET /health HTTP/1.1\r\nx-big: " + std::string(200 * 1024, 'a') + "\r\n\r\n"},
      {"TlsHelloOnThePlainPort", Protocol::H1, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"H2NoiseAfterPreface", Protocol::H2, h2_with(std::string(64, '\xff'))},
      {"H2HeadersWithBrokenHpack", Protocol::H2,
       h2_with(settings + frame_bytes(http::testing::kHeaders, http::testing::kEndHeaders | http::testing::kEndStream,
                                      1, std::string("\xff\xff\xff\xff\xff\xff", 6)))},
      {"H2DataOnStreamZero", Protocol::H2, h2_with(settings + frame_bytes(http::testing::kData, 0, 0, "hello"))},
      {"H2FrameLongerThanAllowed", Protocol::H2,
       h2_with(settings + std::string("\xff\xff\xff\x00\x00\x00\x00\x00\x01", 9) + std::string(1024, 'x'))},
  };
}

// The types of the HTTP/2 frames in `bytes`, as far as they are complete.
std::vector<std::uint8_t> frame_types(std::string_view bytes) {
  std::vector<std::uint8_t> out;
  while (bytes.size() >= 9) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
    out.push_back(p[3]);
    if (bytes.size() < 9 + length) break;
    bytes.remove_prefix(9 + length);
  }
  return out;
}

class Malformed : public Faults, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, IsRefusedOrDroppedAndTheProgramServesOn) {
  constexpr unsigned kConnections = 16;
  const MalformedCase& c = GetParam();
  start();

  std::vector<std::string> seen(kConnections);
  std::vector<char> closed(kConnections, 0);
  in_parallel(kConnections, [&](unsigned i) {
    RawClient client(proxy_->port());
    client.send(c.bytes);  // the program may close before it has taken everything
    closed[i] = client.wait_closed(kBound, &seen[i]);
  });
  for (unsigned i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(closed[i]) << "the program keeps a broken connection open";
    if (c.protocol == Protocol::H1) {
      if (!seen[i].empty()) {
        EXPECT_TRUE(seen[i].starts_with("HTTP/1.1 4")) << seen[i];
        EXPECT_EQ(seen[i].find("HTTP/1.1 ", 1), std::string::npos) << "one answer, then the close";
      }
    } else {
      const auto types = frame_types(seen[i]);
      EXPECT_NE(std::find(types.begin(), types.end(), std::uint8_t{http::testing::kGoaway}), types.end())
          << "the connection ends with GOAWAY";
    }
  }
  expect_fds_at_start();
  EXPECT_EQ(member_u64(proxy_->stats(), {"requests_processed"}), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Malformed, ::testing::ValuesIn(malformed_cases()), testing_support::CaseName{});

// ---- Request bodies at the size limit ----

struct SizeCase {
  const char* name;
  std::size_t size;
  bool chunked;
  unsigned status;
};

// server.max-image-request-bytes for these cases: the chat route's limit.
constexpr std::size_t kChatBodyLimit = 3 * 1024 * 1024;

const SizeCase kSizeCases[] = {
    {"ExactlyTheLimitIsServed", kChatBodyLimit, false, 200},
    {"ExactlyTheLimitChunkedIsServed", kChatBodyLimit, true, 200},
    {"OneByteOverIsRefused", kChatBodyLimit + 1, false, 413},
    {"OneByteOverChunkedIsRefused", kChatBodyLimit + 1, true, 413},
};

// A bypass chat request of exactly `size` bytes.
std::string body_of_size(std::size_t size) {
  const std::string head = R"({"model":"gpt-stress","messages":[{"role":"user","content":")";
  const std::string tail = R"("}]})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

std::string framed(const SizeCase& c, const std::string& body) {
  const std::string headers = kJson + "x-quellmir-bypass: true\r\n";
  if (!c.chunked) return http::testing::post_text("/v1/chat/completions", body, headers);
  std::string out = "POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: chunked\r\n" +
                    headers + "\r\n";
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    const auto piece = std::string_view(body).substr(at, 65536);
    out += fmt::format("{:x}\r\n", piece.size());
    out.append(piece);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

class BodySize : public Faults, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BodySize, AtTheLimitIsServedAndOverItIs413) {
  const SizeCase& c = GetParam();
  start(120, fmt::format("  max-image-request-bytes: {}\n", kChatBodyLimit));
  const std::string body = body_of_size(c.size);
  ASSERT_EQ(body.size(), c.size);

  RawClient client(proxy_->port());
  // The program may answer before it has read the whole body, so the body goes out from
  // a second thread while this one reads.
  std::thread sender([&] { client.send(framed(c, body), kBound); });
  const auto reply = client.read_reply(false, kBound);
  sender.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, c.status);
  if (c.status == 413) {
    EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(client.wait_closed(kBound)) << "the connection ends after a refused body";
    EXPECT_EQ(upstream_.request_count(), 0u);
    EXPECT_EQ(member_u64(proxy_->stats(), {"requests_processed"}), 0u);
  } else {
    ASSERT_TRUE(upstream_.wait_for_requests(1, kBound));
    const auto sent = upstream_.requests().at(0).body;
    EXPECT_NE(sent.find(std::string(1000, 'a')), std::string::npos);
    EXPECT_EQ(member_u64(proxy_->stats(), {"requests_processed"}), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BodySize, ::testing::ValuesIn(kSizeCases), testing_support::CaseName{});

}  // namespace
}  // namespace quellmir::stress
