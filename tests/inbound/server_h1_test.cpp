// The listener over HTTP/1.1: routing and the cross-origin layer, connection reuse,
// body limits, streamed answers and what malformed or vanishing clients get.

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "inbound/server_support.hpp"
#include "log/log.hpp"
#include "support/case_name.hpp"
#include "support/runtime.hpp"

namespace quellmir::http::testing {
namespace {

class H1Server : public ::testing::Test {
 protected:
  explicit H1Server(ServeOptions options = {}) : server_(app_.handler(), options) {}

  bool serves_health() {
    RawClient c(server_.port());
    const auto r = c.exchange(request_text("GET", "/health"));
    return r && r->status == 200 && r->body == R"({"status":"ok"})";
  }

  TestApp app_;  // declared first: it outlives the server and its threads
  TestServer server_;
};

struct RouteCase {
  const char* name;
  std::string_view method;
  std::string_view target;
  unsigned status;
  /// Start of the body when a handler answered; empty for 404.
  std::string_view body_prefix;
};

const RouteCase kRouteCases[] = {
    {"GetEcho", "GET", "/echo", 200, "method=GET path=/echo target=/echo "},
    {"PostEcho", "POST", "/echo", 200, "method=POST path=/echo"},
    {"PutEcho", "PUT", "/echo", 200, "method=PUT path=/echo"},
    {"DeleteEcho", "DELETE", "/echo", 200, "method=DELETE path=/echo"},
    {"PatchEcho", "PATCH", "/echo", 200, "method=PATCH path=/echo"},
    {"UnknownMethodEcho", "FROB", "/echo", 200, "method=FROB path=/echo"},
    // OPTIONS without the preflight headers is an ordinary request.
    {"PlainOptionsEcho", "OPTIONS", "/echo", 200, "method=OPTIONS path=/echo"},
    {"QueryIsNotPartOfThePath", "GET", "/echo?x=1&y=2", 200, "method=GET path=/echo target=/echo?x=1&y=2"},
    {"PostHealth", "POST", "/health", 200, R"({"status":"ok"})"},
    {"TrailingSlash", "GET", "/health/", 404, ""},
    {"ChatTrailingSlash", "POST", "/v1/chat/completions/", 404, ""},
    {"ChatPrefix", "POST", "/v1/chat", 404, ""},
    {"Root", "GET", "/", 404, ""},
    {"PathCaseMatters", "GET", "/HEALTH", 404, ""},
    {"LongerPath", "GET", "/healthz", 404, ""},
};

class H1Routes : public H1Server, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(H1Routes, ReachTheHandlerOrGet404) {
  const auto& c = GetParam();
  RawClient client(server_.port());
  const auto reply = client.exchange(request_text(c.method, c.target, "content-length: 0\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->header("access-control-allow-origin"), "*");
  if (c.status == 404) {
    EXPECT_EQ(reply->body, "");
    EXPECT_EQ(app_.calls.load(), 0);
  } else {
    EXPECT_TRUE(reply->body.starts_with(c.body_prefix)) << reply->body;
    EXPECT_EQ(app_.calls.load(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, H1Routes, ::testing::ValuesIn(kRouteCases),
                         testing_support::CaseName{});

TEST_F(H1Server, PreflightIsAnsweredByTheLayerAlone) {
  for (const auto* target : {"/echo", "/v1/chat/completions", "/not-a-route"}) {
    RawClient c(server_.port());
    const auto reply = c.exchange(request_text(
        "OPTIONS", target,
        "origin: http://example.test\r\naccess-control-request-method: POST\r\n"
        "access-control-request-headers: content-type, authorization\r\n"));
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"access-control-allow-origin", "*"},
        {"access-control-allow-methods", "GET,POST,OPTIONS"},
        {"access-control-allow-headers", "*"},
        {"content-length", "0"}};
    EXPECT_EQ(reply->headers, expected) << target;
  }
  EXPECT_EQ(app_.calls.load(), 0);
}

TEST_F(H1Server, SimpleCrossOriginRequestGetsOnlyAllowOrigin) {
  RawClient c(server_.port());
  const auto reply = c.exchange(request_text("GET", "/health", "origin: http://example.test\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  // A whole body carries its length; the layer adds nothing but the allow-origin field.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"content-type", "application/json"},
      {"access-control-allow-origin", "*"},
      {"content-length", "15"}};
  EXPECT_EQ(reply->headers, expected);
  EXPECT_EQ(app_.calls.load(), 1);
}

// Header names reach handlers lower-cased, whatever case the client used.
TEST_F(H1Server, HandlerCannotSplitTheAnswerOrOverrideFraming) {
  RawClient c(server_.port());
  const auto reply = c.exchange(request_text("GET", "/odd-headers"));
  ASSERT_TRUE(reply);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"x-good", "kept"}, {"access-control-allow-origin", "*"}, {"content-length", "4"}};
  EXPECT_EQ(reply->headers, expected);
  EXPECT_EQ(reply->body, "body");
  // The connection stays usable: no framing of the handler's was taken.
  const auto next = c.exchange(request_text("GET", "/health"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
}

TEST_F(H1Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawClient c(server_.port());
  for (int i = 0; i < 3; ++i) {
    const auto reply = c.exchange(post_text("/echo?i=" + std::to_string(i), std::string(i * 10, 'x'),
                                            "X-Test: round" + std::to_string(i) + "\r\n"));
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "method=POST path=/echo target=/echo?i=" + std::to_string(i) +
                               " body=" + std::to_string(i * 10) + " too_large=0 x-test=round" +
                               std::to_string(i));
  }
  EXPECT_EQ(app_.calls.load(), 3);
}

TEST_F(H1Server, PipelinedRequestsAreAnsweredInOrder) {
  RawClient c(server_.port());
  std::string batch = request_text("GET", "/echo?n=1") + post_text("/echo?n=2", "hello") +
                      request_text("HEAD", "/health") + request_text("GET", "/stream?chunks=2&size=3") +
                      request_text("GET", "/echo?n=5");
  ASSERT_TRUE(c.send(batch));
  const auto r1 = c.read_reply();
  const auto r2 = c.read_reply();
  const auto r3 = c.read_reply(/*head=*/true);
  const auto r4 = c.read_reply();
  const auto r5 = c.read_reply();
  ASSERT_TRUE(r1 && r2 && r3 && r4 && r5);
  EXPECT_TRUE(r1->body.starts_with("method=GET path=/echo target=/echo?n=1 "));
  EXPECT_TRUE(r2->body.starts_with("method=POST path=/echo target=/echo?n=2 body=5"));
  EXPECT_EQ(r3->header("content-length"), "15");
  EXPECT_EQ(r3->body, "");
  EXPECT_EQ(r4->body, "aaabbb");
  EXPECT_TRUE(r5->body.starts_with("method=GET path=/echo target=/echo?n=5 "));
}

TEST_F(H1Server, ConnectionCloseIsHonoured) {
  {
    RawClient c(server_.port());
    const auto reply = c.exchange(request_text("GET", "/health", "connection: close\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    RawClient c(server_.port());
    ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\n\r\n"));
    std::string seen;
    EXPECT_TRUE(c.wait_closed(5s, &seen));
    EXPECT_TRUE(seen.starts_with("HTTP/1.0 200 OK\r\n")) << seen;
    EXPECT_TRUE(seen.ends_with(R"({"status":"ok"})")) << seen;
  }
}

TEST_F(H1Server, DeclaredBodyHasSpareRoom) {
  RawClient c(server_.port());
  const auto reply = c.exchange(request_text("POST", "/spare", "content-length: 5\r\n") + "hello");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "spare=ok");
}

TEST_F(H1Server, HeadGetsTheLengthButNoBody) {
  RawClient c(server_.port());
  const auto head = c.exchange(request_text("HEAD", "/health"), /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("content-length"), "15");
  // A body sent after the head would be read as the start of the next answer.
  const auto next = c.exchange(request_text("GET", "/echo"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
  EXPECT_TRUE(next->body.starts_with("method=GET")) << next->body;
}

TEST_F(H1Server, ExpectContinueGetsAnInterimAnswer) {
  RawClient c(server_.port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\nexpect: 100-continue\r\n\r\n"));
  const auto interim = c.read_reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(c.send("abcde"));
  const auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.starts_with("method=POST path=/echo target=/echo body=5 ")) << reply->body;
}

std::string chunked_post(std::string_view target, std::size_t size) {
  std::string out = "POST " + std::string(target) +
                    " HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n";
  constexpr std::size_t kPiece = 100'000;
  for (std::size_t sent = 0; sent < size; sent += kPiece) {
    const auto n = std::min(kPiece, size - sent);
    out += fmt::format("{:x}\r\n", n);
    out.append(n, 'c');
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

struct LimitCase {
  const char* name;
  std::size_t size;
  bool chunked;
  unsigned status;
  std::string_view body;
};

const LimitCase kLimitCases[] = {
    {"DeclaredAtLimit", kMaxRequestBody, false, 200, "size=2097152"},
    {"DeclaredOverLimit", kMaxRequestBody + 1, false, 413,
     "Failed to buffer the request body: length limit exceeded"},
    {"ChunkedAtLimit", kMaxRequestBody, true, 200, "size=2097152"},
    {"ChunkedOverLimit", kMaxRequestBody + 1, true, 413,
     "Failed to buffer the request body: length limit exceeded"},
};

class H1BodyLimit : public H1Server, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(H1BodyLimit, RefusesBodiesOverTheLimitAndClosesAfterwards) {
  const auto& c = GetParam();
  RawClient client(server_.port());
  const std::string request = c.chunked ? chunked_post("/v1/chat/completions", c.size)
                                        : post_text("/v1/chat/completions", std::string(c.size, 'b'));
  const auto reply = client.exchange(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->body, c.body);
  if (c.status == 413) {
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client.wait_closed());
  } else {
    const auto again = client.exchange(request_text("GET", "/health"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, H1BodyLimit, ::testing::ValuesIn(kLimitCases),
                         testing_support::CaseName{});

// Paths named in large_body_paths take the larger limit; every other path keeps
// kMaxRequestBody.
constexpr std::size_t kLargeLimit = 3 * 1024 * 1024;

struct PathLimitCase {
  const char* name;
  std::string_view target;
  std::size_t size;
  bool chunked;
  unsigned status;
  std::string body;
};

const PathLimitCase kPathLimitCases[] = {
    {"LargePathAtItsLimit", "/v1/chat/completions", kLargeLimit, false, 200, "size=3145728"},
    {"LargePathChunkedAtItsLimit", "/v1/chat/completions", kLargeLimit, true, 200, "size=3145728"},
    {"LargePathWithQuery", "/v1/chat/completions?a=1", kLargeLimit, false, 200, "size=3145728"},
    {"LargePathOverItsLimit", "/v1/chat/completions", kLargeLimit + 1, false, 413,
     "Failed to buffer the request body: length limit exceeded"},
    {"LargePathChunkedOverItsLimit", "/v1/chat/completions", kLargeLimit + 1, true, 413,
     "Failed to buffer the request body: length limit exceeded"},
    {"OtherPathKeepsTheDefault", "/echo", kMaxRequestBody + 1, false, 200,
     "method=POST path=/echo target=/echo body=0 too_large=1"},
};

class H1PathBodyLimit : public H1Server, public ::testing::WithParamInterface<PathLimitCase> {
 protected:
  H1PathBodyLimit()
      : H1Server(ServeOptions{.large_body_paths = {"/v1/chat/completions"}, .large_body_bytes = kLargeLimit}) {}
};

TEST_P(H1PathBodyLimit, LargerLimitOnlyOnItsPaths) {
  const auto& c = GetParam();
  RawClient client(server_.port());
  const auto reply = client.exchange(c.chunked ? chunked_post(c.target, c.size)
                                               : post_text(c.target, std::string(c.size, 'b')));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->body, c.body);
}

INSTANTIATE_TEST_SUITE_P(Table, H1PathBodyLimit, ::testing::ValuesIn(kPathLimitCases),
                         testing_support::CaseName{});

TEST_F(H1Server, StreamedBodyIsChunkedAndKeepsTheConnection) {
  RawClient c(server_.port());
  const auto reply = c.exchange(request_text("GET", "/stream?chunks=3&size=5"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "aaaaabbbbbccccc");
  EXPECT_EQ(reply->header("transfer-encoding"), "chunked");
  EXPECT_EQ(reply->header("content-length"), std::nullopt);
  EXPECT_EQ(reply->header("content-type"), "text/event-stream");
  EXPECT_EQ(reply->header("access-control-allow-origin"), "*");
  EXPECT_TRUE(app_.probe->wait([](const Probe& p) { return p.destroyed; }));
  EXPECT_EQ(app_.probe->pulled_now(), 4);
  const auto next = c.exchange(request_text("GET", "/health"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
}

TEST_F(H1Server, ProducerErrorCutsTheAnswerOff) {
  RawClient c(server_.port());
  ASSERT_TRUE(c.send(request_text("GET", "/stream?chunks=5&size=4&fail_at=2")));
  std::string seen;
  ASSERT_TRUE(c.wait_closed(5s, &seen));
  EXPECT_NE(seen.find("transfer-encoding: chunked\r\n"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("4\r\naaaa\r\n4\r\nbbbb\r\n")) << seen;  // no last chunk
  EXPECT_TRUE(app_.probe->wait([](const Probe& p) { return p.destroyed; }));
  EXPECT_TRUE(serves_health());
}

// Pieces the producer has at hand when the head goes out are sent with it; whatever
// comes after is still pulled and written piece by piece.
struct ReadyCase {
  const char* name;
  std::string_view target;
  std::string_view version;
  // The answer's bytes after the head; with `aborted` the connection is cut off there.
  std::string_view body_bytes;
  // The body those bytes carry.
  std::string_view body;
  bool aborted;
  int pulled;
};

const ReadyCase kReadyCases[] = {
    {"WholeAnswerAtHand", "/stream?chunks=2&size=3&ready=3", "1.1", "3\r\naaa\r\n3\r\nbbb\r\n0\r\n\r\n", "aaabbb", false, 3},
    {"FirstPieceAtHand", "/stream?chunks=3&size=3&ready=1", "1.1",
     "3\r\naaa\r\n3\r\nbbb\r\n3\r\nccc\r\n0\r\n\r\n", "aaabbbccc", false, 4},
    {"EmptyBodyAtHand", "/stream?chunks=0&ready=1", "1.1", "0\r\n\r\n", "", false, 1},
    {"FailureAtHand", "/stream?chunks=5&size=4&fail_at=1&ready=2", "1.1", "4\r\naaaa\r\n", "aaaa", true, 2},
    {"FailureFirstAtHand", "/stream?chunks=5&size=4&fail_at=0&ready=1", "1.1", "", "", true, 1},
    {"MorePiecesAtHandThanOneWriteTakes", "/stream?chunks=6&size=2&ready=7", "1.1",
     "2\r\naa\r\n2\r\nbb\r\n2\r\ncc\r\n2\r\ndd\r\n2\r\nee\r\n2\r\nff\r\n0\r\n\r\n", "aabbccddeeff", false, 7},
    // HTTP/1.0: no chunks, the end of the body is the end of the connection.
    {"WholeAnswerAtHandHttp10", "/stream?chunks=2&size=3&ready=3", "1.0", "aaabbb", "aaabbb", false, 3},
};

class H1Ready : public H1Server, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(H1Ready, PiecesAtHandGoOutWithTheHead) {
  const auto& c = GetParam();
  RawClient client(server_.port());
  // `connection: close` so that the whole answer is what arrives before the close.
  const std::string request = "GET " + std::string(c.target) + " HTTP/" + std::string(c.version) +
                              "\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
  ASSERT_TRUE(client.send(request));
  std::string seen;
  ASSERT_TRUE(client.wait_closed(5s, &seen));
  const auto head_end = seen.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << seen;
  EXPECT_TRUE(seen.starts_with("HTTP/" + std::string(c.version) + " 200 OK\r\n")) << seen;
  EXPECT_EQ(seen.substr(head_end + 4), c.body_bytes);
  EXPECT_EQ(seen.find("transfer-encoding: chunked") != std::string::npos, c.version == "1.1") << seen;
  EXPECT_TRUE(app_.probe->wait([](const Probe& p) { return p.destroyed; }));
  EXPECT_EQ(app_.probe->pulled_now(), c.pulled);
  EXPECT_TRUE(serves_health());
}

INSTANTIATE_TEST_SUITE_P(Table, H1Ready, ::testing::ValuesIn(kReadyCases), testing_support::CaseName{});

TEST_F(H1Server, AnswerSentWithItsHeadLeavesTheConnectionUsable) {
  RawClient client(server_.port());
  for (const auto& c : kReadyCases) {
    if (c.aborted || c.version != "1.1") continue;
    SCOPED_TRACE(c.name);
    const auto reply = client.exchange(request_text("GET", c.target));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, c.body);
    // The next case's producer starts counting afresh.
    ASSERT_TRUE(app_.probe->wait([](const Probe& p) { return p.destroyed; }));
    app_.probe->update([](Probe& p) {
      p.pulled = 0;
      p.destroyed = false;
    });
    const auto next = client.exchange(request_text("GET", "/health"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200u);
  }
}

struct VanishCase {
  const char* name;
  std::string_view target;
  bool expect_cancelled;
};

const VanishCase kVanishCases[] = {
    // The producer waits inside next(): the pending call must be cancelled.
    {"ProducerWaiting", "/stream?size=10&block_at=1", true},
    // The producer keeps producing: the failed write must stop it.
    {"ProducerFlowing", "/stream?size=65536&endless", false},
};

class H1Vanish : public H1Server, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(H1Vanish, ClientThatGoesAwayDestroysTheProducer) {
  const auto& c = GetParam();
  {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(request_text("GET", c.target)));
    ASSERT_FALSE(client.receive_some(4096).empty());
    if (c.expect_cancelled) {
      // Vanish only once the producer sits in its second, blocking next().
      ASSERT_TRUE(app_.probe->wait([](const Probe& p) { return p.pulled >= 2; }));
    }
  }
  EXPECT_TRUE(app_.probe->wait([](const Probe& p) { return p.destroyed; }));
  if (c.expect_cancelled) {
    EXPECT_TRUE(app_.probe->wait([](const Probe& p) { return p.cancelled; }));
  }
  EXPECT_TRUE(serves_health());
}

INSTANTIATE_TEST_SUITE_P(Table, H1Vanish, ::testing::ValuesIn(kVanishCases),
                         testing_support::CaseName{});

std::size_t tcp_wmem_max() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t min = 0, def = 0, max = 0;
  if (in >> min >> def >> max) return max;
  return 4 * 1024 * 1024;
}

TEST_F(H1Server, SlowReaderHoldsTheProducerBack) {
  constexpr std::size_t kChunk = 1024 * 1024;
  constexpr int kReceiveBuffer = 64 * 1024;
  // What the kernel may hold between the two ends (send queue, receive queue doubled by
  // the kernel), plus the piece being written and the piece being pulled.
  const auto ahead = static_cast<int>((tcp_wmem_max() + 2 * kReceiveBuffer) / kChunk) + 3;
  const int total = ahead + 20;
  RawClient c(server_.port(), kReceiveBuffer);
  ASSERT_TRUE(c.send(request_text("GET", "/stream?size=" + std::to_string(kChunk) +
                                             "&chunks=" + std::to_string(total))));
  std::size_t consumed = 0;
  int worst = 0;
  for (;;) {
    const auto got = c.receive_some(16 * 1024);
    if (got.empty()) break;
    consumed += got.size();
    const int lead = app_.probe->pulled_now() - static_cast<int>(consumed / kChunk);
    worst = std::max(worst, lead);
    ASSERT_LE(lead, ahead) << "after " << consumed << " bytes";
    if (got.ends_with("0\r\n\r\n") && consumed > total * kChunk) break;
  }
  EXPECT_GT(consumed, total * kChunk);
  EXPECT_EQ(app_.probe->pulled_now(), total + 1);
  EXPECT_GE(worst, 1);
}

TEST_F(H1Server, HandlerExceptionBecomes500) {
  log::Capture capture("quellmir::http=error");
  RawClient c(server_.port());
  const auto reply = c.exchange(request_text("GET", "/throw"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500u);
  EXPECT_EQ(reply->body, "");
  EXPECT_TRUE(capture.wait_for("handler exploded", 2s));
  const auto next = c.exchange(request_text("GET", "/health"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
}

struct BadInputCase {
  const char* name;
  std::string input;
  /// Status of the server's refusal, or 0 when it just closes.
  unsigned status;
  /// Half-close after sending, as a client that gave up mid-request.
  bool give_up = false;
};

/// A chunked POST to /health whose body ends with `trailers` (each ending in CRLF).
std::string chunked_with_trailers(std::string_view trailers) {
  return "POST /health HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n" +
         std::string(trailers) + "\r\n";
}

std::string many_trailers(int count, std::size_t value_size) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += fmt::format("x-t{}: {}\r\n", i, std::string(value_size, 'v'));
  return out;
}

constexpr char kTlsStart[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n";

const BadInputCase kBadInputCases[] = {
    {"TlsHandshake", std::string(kTlsStart, sizeof kTlsStart - 1), 400},
    {"NotHttp", "HELLO THERE\r\n\r\n", 400},
    {"BadContentLength", "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: abc\r\n\r\n", 400},
    {"TwoContentLengths",
     "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab", 400},
    {"BadChunkSize", "POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n",
     400},
    {"OversizedHead", "GET /health HTTP/1.1\r\nx-big: " + std::string(20000, 'a') + "\r\n\r\n",
     431},
    // Trailers share the head's budget; Beast's own parser threw (and ended the process)
    // for a field of 64 KiB or more, and buffered trailers without bound.
    {"TrailerValue65534", chunked_with_trailers("x-t: " + std::string(65534, 'v') + "\r\n"), 431},
    {"TrailerValue65535", chunked_with_trailers("x-t: " + std::string(65535, 'v') + "\r\n"), 431},
    {"TrailerValue70000", chunked_with_trailers("x-t: " + std::string(70000, 'v') + "\r\n"), 431},
    {"TrailerName70000", chunked_with_trailers(std::string(70000, 'n') + ": v\r\n"), 431},
    {"TrailersOverTheHeadBudget", chunked_with_trailers(many_trailers(200, 40)), 431},
    {"TrailerSectionWithoutEnd",
     "POST /health HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n0\r\nx-t: " +
         std::string(1 << 20, 'v'),
     431},
    {"ChunkSizeLineWithoutEnd",
     "POST /health HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n5;ext=" +
         std::string(1 << 20, 'e'),
     431},
    {"TruncatedHead", "GET /health HTT", 0, true},
    {"TruncatedBody", "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\nabc", 0, true},
    {"TruncatedChunkedBody",
     "POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab", 0, true},
};

class H1BadInput : public H1Server, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(H1BadInput, IsRefusedOrClosedAndTheListenerGoesOn) {
  const auto& c = GetParam();
  {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.input));
    if (c.give_up) client.shutdown_write();
    std::string seen;
    EXPECT_TRUE(client.wait_closed(5s, &seen)) << seen;
    if (c.status == 0) {
      EXPECT_EQ(seen, "");
    } else {
      EXPECT_TRUE(seen.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << seen;
    }
  }
  EXPECT_EQ(app_.calls.load(), 0);
  EXPECT_TRUE(serves_health());
  EXPECT_TRUE(server_.serving());
}

INSTANTIATE_TEST_SUITE_P(Table, H1BadInput, ::testing::ValuesIn(kBadInputCases),
                         testing_support::CaseName{});

// ---- framing: a body must never be read as the next request ----------------------------

// A request to the echo route hidden in a body the server must either frame or refuse.
constexpr std::string_view kHidden = "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";

/// A POST to /echo with `fields` (CRLF-terminated) and `body`, then a pipelined GET.
std::string smuggle(std::string_view fields, std::string_view body, std::string_view version = "1.1") {
  return fmt::format("POST /echo HTTP/{}\r\nhost: x\r\n{}\r\n{}{}", version, fields, body, kHidden);
}

struct FramingCase {
  const char* name;
  std::string input;
  unsigned status;
};

const FramingCase kFramingCases[] = {
    // A final coding other than chunked leaves the length unknown.
    {"UnknownCodingOnly", smuggle("transfer-encoding: xchunked\r\n", "0\r\n\r\n"), 400},
    {"IdentityAfterChunked", smuggle("transfer-encoding: chunked, identity\r\n", "0\r\n\r\n"), 400},
    {"IdentityOnly", smuggle("transfer-encoding: identity\r\n", ""), 400},
    {"EmptyCodingList", smuggle("transfer-encoding: \r\n", ""), 400},
    {"ChunkedTwice", smuggle("transfer-encoding: chunked, chunked\r\n", "0\r\n\r\n"), 400},
    {"ChunkedThenGzipFields",
     smuggle("transfer-encoding: chunked\r\ntransfer-encoding: gzip\r\n", "0\r\n\r\n"), 400},
    {"ChunkedWithLength",
     smuggle("transfer-encoding: chunked\r\ncontent-length: 5\r\n", "0\r\n\r\n"), 400},
    {"LengthWithChunked",
     smuggle("content-length: 5\r\ntransfer-encoding: chunked\r\n", "0\r\n\r\n"), 400},
    // HTTP/1.0 has no transfer codings: the framing cannot be trusted.
    {"ChunkedInHttp10", smuggle("transfer-encoding: chunked\r\n", "0\r\n\r\n", "1.0"), 400},
    // Framed, but with a coding this server does not decode.
    {"GzipThenChunked", smuggle("transfer-encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501},
    {"IdentityThenChunked", smuggle("transfer-encoding: identity, chunked\r\n", "0\r\n\r\n"), 501},
    {"GzipThenChunkedFields",
     smuggle("transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n", "0\r\n\r\n"), 501},
    // Chunk lines end in CRLF; a bare LF used to leave the read waiting for one.
    {"BareLfChunkLines", smuggle("transfer-encoding: chunked\r\n", "5\nhello\n0\n\n"), 400},
    {"BareLfAfterChunkData", smuggle("transfer-encoding: chunked\r\n", "5\r\nhello\n0\r\n\r\n"), 400},
    {"BareLfLastChunk", smuggle("transfer-encoding: chunked\r\n", "5\r\nhello\r\n0\n\n"), 400},
    {"BareLfEndsTrailers",
     smuggle("transfer-encoding: chunked\r\n", "5\r\nhello\r\n0\r\nx-t: 1\n\n"), 400},
    // One Host, always one in HTTP/1.1.
    {"NoHost", "POST /echo HTTP/1.1\r\ncontent-length: 0\r\n\r\n" + std::string(kHidden), 400},
    {"TwoHosts", smuggle("host: y\r\ncontent-length: 0\r\n", ""), 400},
    {"AbsoluteFormWithoutAuthority",
     "POST http:///echo HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n" + std::string(kHidden), 400},
};

class H1Framing : public H1Server, public ::testing::WithParamInterface<FramingCase> {};

// The refusal is the connection's only answer: the request hidden behind it is never
// served, and the handler never runs.
TEST_P(H1Framing, IsRefusedAndTheConnectionCloses) {
  const auto& c = GetParam();
  RawClient client(server_.port());
  ASSERT_TRUE(client.send(c.input));
  std::string seen;
  // Well inside the server's 60 s read limit: a refusal that waits for it fails here.
  EXPECT_TRUE(client.wait_closed(5s, &seen)) << seen;
  EXPECT_TRUE(seen.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << seen;
  EXPECT_EQ(seen.find("HTTP/1.1", 1), std::string::npos) << seen;
  EXPECT_EQ(app_.calls.load(), 0);
  EXPECT_TRUE(serves_health());
}

INSTANTIATE_TEST_SUITE_P(Table, H1Framing, ::testing::ValuesIn(kFramingCases),
                         testing_support::CaseName{});

// What the framing rules still let through, each followed by a pipelined request that
// gets its own answer.
TEST_F(H1Server, AcceptedFramingsReadTheBodyAndThenTheNextRequest) {
  const std::pair<std::string, std::string> cases[] = {
      {"transfer-encoding: CHUNKED\r\n", "5\r\nhello\r\n0\r\n\r\n"},
      {"transfer-encoding: ,chunked\r\n", "5;x=1\r\nhello\r\n0\r\n\r\n"},
      {"content-length: 5\r\n", "hello"},
  };
  for (const auto& [fields, body] : cases) {
    RawClient c(server_.port());
    ASSERT_TRUE(c.send(smuggle(fields, body)));
    const auto first = c.read_reply();
    ASSERT_TRUE(first) << fields;
    EXPECT_EQ(first->body, "method=POST path=/echo target=/echo body=5 too_large=0") << fields;
    const auto second = c.read_reply();
    ASSERT_TRUE(second) << fields;
    EXPECT_EQ(second->body, R"({"status":"ok"})") << fields;
  }
  // HTTP/1.0 may leave the Host out.
  RawClient c(server_.port());
  const auto reply = c.exchange("GET /health HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

// An absolute-form target names the host: it replaces the Host field a handler sees.
TEST_F(H1Server, AbsoluteFormTargetNamesTheHost) {
  RawClient c(server_.port());
  const auto reply = c.exchange(
      "GET http://localhost:1/echo?a=1 HTTP/1.1\r\nhost: other.example\r\nx-test: t\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "method=GET path=/echo target=http://localhost:1/echo?a=1 body=0 too_large=0 x-test=t");
}

TEST_F(H1Server, GarbageAfterAGoodRequestIsRefusedAfterItsAnswer) {
  RawClient c(server_.port());
  ASSERT_TRUE(c.send(request_text("GET", "/health") + "\x01\x02 nonsense\r\n\r\n"));
  const auto good = c.read_reply();
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200u);
  const auto bad = c.read_reply();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
  EXPECT_TRUE(c.wait_closed());
}

TEST_F(H1Server, TrailersWithinTheBudgetAreReadButNotHandedOn) {
  RawClient c(server_.port());
  const auto reply = c.exchange(
      "POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\nx-test: from-trailer\r\n" +
      many_trailers(20, 40) + "\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "method=POST path=/echo target=/echo body=5 too_large=0");
  const auto next = c.exchange(request_text("GET", "/health"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
}

TEST(RunWorker, LogsAnEscapedExceptionAndGoesOn) {
  log::Capture capture("quellmir::http=error");
  asio::io_context ioc;
  bool later = false;
  asio::post(ioc, [] { throw std::length_error("field value too large"); });
  asio::post(ioc, [&] { later = true; });
  run_worker(ioc);  // returns once the work is done
  EXPECT_TRUE(later);
  EXPECT_TRUE(capture.wait_for("field value too large", 1s));
}

TEST(Serve, ReturnsOnlyWhenTheAcceptorFails) {
  TestApp app;
  asio::io_context ioc;
  // Bound but never listening: every accept fails at once.
  asio::ip::tcp::acceptor acceptor(ioc);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.bind({asio::ip::address_v4::loopback(), 0});
  std::optional<std::expected<void, error::IoError>> result;
  asio::co_spawn(ioc, serve(std::move(acceptor), app.handler()),
                 [&](std::exception_ptr, std::expected<void, error::IoError> r) { result = std::move(r); });
  ioc.run_for(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, std::errc::invalid_argument);
}

TEST(Serve, SpreadsConnectionsOverTheGivenExecutorsInTurn) {
  std::mutex mutex;
  std::vector<std::thread::id> seen;
  // Two workers, each an io_context run by one thread; the acceptor runs elsewhere.
  testing_support::Runtime first;
  testing_support::Runtime second;
  Handler handler = [&](Request) -> asio::awaitable<Response> {
    {
      const std::lock_guard lock(mutex);
      seen.push_back(std::this_thread::get_id());
    }
    co_return Response{.status = 200, .headers = {}, .body = "ok", .stream = nullptr};
  };
  std::thread::id first_thread;
  std::thread::id second_thread;
  first.run([&]() -> asio::awaitable<void> { first_thread = std::this_thread::get_id(); co_return; }());
  second.run([&]() -> asio::awaitable<void> { second_thread = std::this_thread::get_id(); co_return; }());
  ASSERT_NE(first_thread, second_thread);

  testing_support::Runtime accepting;
  asio::ip::tcp::acceptor acceptor(accepting.io(), {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(accepting.io(),
                 serve(std::move(acceptor), handler,
                       ServeOptions{.connection_executors = {first.executor(), second.executor()}}),
                 asio::detached);
  for (int i = 0; i < 4; ++i) {
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    // Two requests per connection: both are served on the connection's worker.
    for (int j = 0; j < 2; ++j) {
      const auto reply = c.exchange("GET /x HTTP/1.1\r\nhost: x\r\n\r\n");
      ASSERT_TRUE(reply) << i;
      EXPECT_EQ(reply->body, "ok");
    }
  }
  accepting.stop();
  first.stop();
  second.stop();
  const std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 8u);
  for (std::size_t k = 0; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k], (k / 2) % 2 == 0 ? first_thread : second_thread) << "request " << k;
  }
}

class H1Deadlines : public H1Server {
 protected:
  H1Deadlines()
      : H1Server(ServeOptions{.header_timeout = 300ms, .io_timeout = 300ms, .write_stall_grace = 700ms}) {}
};

TEST_F(H1Deadlines, SilentSlowAndStalledClientsAreCutOff) {
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"SilentAfterConnect", ""},
      {"TricklingHead", "GET /hea"},
      {"StalledBody", "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\n0123456789"},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.input)) << c.name;
    std::string seen;
    EXPECT_TRUE(client.wait_closed(5s, &seen)) << c.name;
    EXPECT_EQ(seen, "") << c.name;
  }
  // An idle keep-alive connection is closed once the head deadline passes.
  RawClient idle(server_.port());
  ASSERT_TRUE(idle.exchange(request_text("GET", "/health")));
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_TRUE(serves_health());
}

TEST_F(H1Deadlines, ClientThatStopsReadingIsCutOff) {
  RawClient c(server_.port(), 16 * 1024);
  ASSERT_TRUE(c.send(request_text("GET", "/stream?size=65536&endless")));
  ASSERT_FALSE(c.receive_some(1024).empty());
  // No more reads: the client's kernel still answers the window probes, so the write
  // waits out its grace beyond the limit; then the connection closes, which destroys the
  // producer.
  EXPECT_TRUE(app_.probe->wait([](const Probe& p) { return p.destroyed; }, 10s));
  EXPECT_TRUE(serves_health());
}

// A limit wide against the reader's pace, so that a slow build (a sanitizer) still sees
// progress well inside it.
class H1SlowReader : public H1Server {
 protected:
  H1SlowReader() : H1Server(ServeOptions{.header_timeout = 1500ms, .io_timeout = 1500ms}) {}
};

struct SlowReadCase {
  const char* name;
  std::string target;
};

// 8 MiB each way an answer can go out: a whole body; a streamed body that was all at
// hand with its head (it goes out in the head's write); pieces of a chunked body. Twice what the kernel's send buffer takes at
// most (4 MiB here), so that a write lasts as long as the reader needs.
const SlowReadCase kSlowReadCases[] = {
    {"WholeBody", "/big?size=8388608"},
    {"StreamAtHandWithItsHead", "/stream?chunks=1&size=8388608&ready=2"},
    {"ChunkedPieces", "/stream?chunks=4&size=2097152"},
};

class H1SlowReaderOf : public H1SlowReader, public ::testing::WithParamInterface<SlowReadCase> {};

TEST_P(H1SlowReaderOf, AnAnswerIsServedWhileItTakesBytes) {
  // Read what is there (a 16 KiB receive buffer) every 30 ms: several times the 1.5 s
  // limit in all, but never that long without progress. Without a bound on what the
  // kernel queues unsent, the server's write waited for a third of a 4 MiB send buffer
  // to drain (about 2.5 s at this pace), longer than the limit, and the answer was cut
  // at about 3.5 MiB.
  constexpr std::size_t kSize = 8 << 20;
  RawClient c(server_.port(), 16 * 1024);
  ASSERT_TRUE(c.send(request_text("GET", GetParam().target)));
  const auto start = std::chrono::steady_clock::now();
  std::string seen;
  const auto body_at = [&seen] {
    const auto at = seen.find("\r\n\r\n");
    return at == std::string::npos ? std::string::npos : at + 4;
  };
  // Body bytes, chunk framing left out (the pieces are letters, the framing is not),
  // counted as they come: counting the whole answer after each read made the reader
  // itself slow enough, under a sanitizer, to stall past the limit.
  std::size_t counted_to = 0;
  std::size_t letters = 0;
  const auto body_bytes = [&] {
    const auto at = body_at();
    if (at == std::string::npos) return std::size_t{0};
    counted_to = std::max(counted_to, at);
    letters += static_cast<std::size_t>(std::count_if(seen.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                      seen.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }));
    counted_to = seen.size();
    return letters;
  };
  for (int i = 0; i < 4000 && body_bytes() < kSize; ++i) {
    const auto piece = c.receive_some(64 * 1024);
    if (piece.empty()) break;
    seen += piece;
    std::this_thread::sleep_for(30ms);  // the reader's pace, not a wait for an event
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_NE(body_at(), std::string::npos);
  EXPECT_EQ(body_bytes(), kSize);
  EXPECT_TRUE(serves_health());
}

INSTANTIATE_TEST_SUITE_P(Table, H1SlowReaderOf, ::testing::ValuesIn(kSlowReadCases),
                         testing_support::CaseName{});

struct PauseCase {
  const char* name;
  std::chrono::milliseconds grace;
  bool completes;
};

// The write limit is 300 ms; the reader pauses twice for a second, its window closed.
const PauseCase kPauseCases[] = {
    // Its kernel answers the window probes: the client is there, and is served.
    {"GraceCoversThePauses", 5s, true},
    // The limit alone decides, as it did before the kernel was asked.
    {"NoGraceCutsAtThePause", 0ms, false},
};

class H1PausingReader : public H1Server, public ::testing::WithParamInterface<PauseCase> {
 protected:
  H1PausingReader()
      : H1Server(ServeOptions{
            .header_timeout = 300ms, .io_timeout = 300ms, .write_stall_grace = GetParam().grace}) {}
};

TEST_P(H1PausingReader, IsServedWhileItsKernelAnswersTheProbes) {
  // 8 MiB: more than the kernel's buffers take, so the server's write waits through
  // each pause.
  constexpr std::size_t kSize = 8 << 20;
  RawClient c(server_.port(), 16 * 1024);
  ASSERT_TRUE(c.send(request_text("GET", "/big?size=8388608")));
  std::string head;
  std::size_t body = 0;
  const auto read_until = [&](std::size_t bytes) {
    for (int i = 0; i < 100'000 && body < bytes; ++i) {
      auto piece = c.receive_some(64 * 1024, 2s);
      if (piece.empty()) return;
      if (head.empty() || !head.ends_with("\r\n\r\n")) {
        head += piece;
        const auto at = head.find("\r\n\r\n");
        if (at == std::string::npos) continue;
        body += head.size() - at - 4;
        head.resize(at + 4);
      } else {
        body += piece.size();
      }
    }
  };
  read_until(1 << 20);
  ASSERT_GE(body, 1u << 20);
  std::this_thread::sleep_for(1s);  // the reader's pause, not a wait for an event
  read_until(3 << 20);
  std::this_thread::sleep_for(1s);
  read_until(kSize);
  if (GetParam().completes) {
    EXPECT_EQ(body, kSize);
  } else {
    EXPECT_LT(body, kSize);
  }
  EXPECT_TRUE(serves_health());
}

INSTANTIATE_TEST_SUITE_P(Table, H1PausingReader, ::testing::ValuesIn(kPauseCases), testing_support::CaseName{});

class H1ConnectionCap : public H1Server {
 protected:
  H1ConnectionCap() : H1Server(ServeOptions{.max_connections = 2}) {}
};

TEST_F(H1ConnectionCap, ConnectionsBeyondTheCapAreClosedAtOnceWithOneWarning) {
  log::Capture cap("quellmir::http=warn");
  RawClient first(server_.port());
  RawClient second(server_.port());
  // Both are served (and so counted) before the next ones arrive.
  ASSERT_TRUE(first.exchange(request_text("GET", "/health")));
  ASSERT_TRUE(second.exchange(request_text("GET", "/health")));
  for (int i = 0; i < 3; ++i) {
    RawClient extra(server_.port());
    std::string seen;
    EXPECT_TRUE(extra.wait_closed(5s, &seen)) << i;
    EXPECT_EQ(seen, "") << i;
  }
  EXPECT_EQ(cap.messages("quellmir::http"),
            std::vector<std::string>{"Connection limit reached (2 open): new connections are closed"});
  // A slot freed is a slot to be had again. The server closes `first` after this answer
  // and frees its slot just after; a new connection may still beat that by a moment.
  ASSERT_TRUE(first.exchange(request_text("GET", "/health", "connection: close\r\n")));
  EXPECT_TRUE(first.wait_closed());
  bool served = false;
  for (int i = 0; i < 1000 && !served; ++i) {
    RawClient again(server_.port());
    served = again.exchange(request_text("GET", "/health")).has_value();
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace quellmir::http::testing
