// The listener over cleartext HTTP/2 with prior knowledge: the same routes and answers
// as HTTP/1.1, concurrent streams, flow control, resets and broken connections.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "inbound/h2_frames.hpp"
#include "inbound/server_support.hpp"
#include "support/case_name.hpp"

namespace quellmir::http::testing {
namespace {

// Base fixture for the suite: gtest builds a fresh one per test, so each test gets its own app,
// its own listener and a call count that no earlier test has touched. Tests reach the server
// through curl or nghttp for ordinary exchanges, and through H2Client or RawClient where single
// frames or bytes matter.
class H2Server : public ::testing::Test {
 protected:
  // Derived fixtures pass their own ServeOptions here to change limits or deadlines, because the
  // server takes them when it is constructed.
  explicit H2Server(ServeOptions options = {}) : server_(app_.handler(), options) {}

  /// Runs curl over HTTP/2 with prior knowledge and parses what `-i` printed.
  std::pair<std::optional<Reply>, int> curl(std::string_view args, std::string_view target) {
    // `args` goes into the shell line unquoted so that one string can carry several options, so a
    // case must quote its own values. The target sits in single quotes, which keeps `?` and `&`
    // from the shell. Merging stderr puts curl's own error text in the failure message, and
    // `timeout` turns a hang into a failure.
    const auto [out, status] = run_command("timeout 30 curl -sS -i --http2-prior-knowledge " +
                                           std::string(args) + " '" + server_.url(target) + "' 2>&1");
    const auto split = out.find("\r\n\r\n");
    // Guards the parsing below: an error message from curl or an answer in another HTTP version
    // lands here. The failure is non-fatal, so callers must check the optional before using it.
    if (!out.starts_with("HTTP/2 ") || split == std::string::npos) {
      ADD_FAILURE() << "curl printed: " << out;
      return {std::nullopt, status};
    }
    Reply reply;
    // "HTTP/2 " is seven characters long, so in "HTTP/2 404" the code is the three characters from
    // offset 7.
    reply.status = static_cast<unsigned>(std::stoul(out.substr(7, 3)));
    // A view into `out`, ending before the blank line. The last header line therefore has no CRLF
    // of its own, which is why the searches below are clamped to the size.
    std::string_view head(out.data(), split);
    head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
    while (!head.empty()) {
      const auto eol = std::min(head.find("\r\n"), head.size());
      const auto line = head.substr(0, eol);
      // Splits at the first ": ", so a value may itself contain colons. A line without the
      // separator is skipped.
      const auto colon = line.find(": ");
      if (colon != std::string_view::npos) {
        reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      }
      head.remove_prefix(std::min(head.size(), eol + 2));
    }
    // Skips the four bytes of the blank line; what follows is the body, byte for byte, and empty
    // for a HEAD answer.
    reply.body = out.substr(split + 4);
    return {reply, status};
  }

  // Opens a connection of its own, so a true result shows that the listener still accepts and
  // serves whatever happened to earlier ones. The request reaches the handler and raises
  // `app_.calls`, so tests that check the count do so before calling this.
  bool serves_health_h2() {
    H2Client c(server_.port());
    if (!c.handshake() || !c.request(1, "GET", "/health")) return false;
    const auto headers = c.await_frame(kHeaders, 1);
    const auto data = c.await_frame(kData, 1);
    return headers && headers->indexed_status() == 200 && data && data->payload == R"({"status":"ok"})";
  }

  // The HTTP/1.1 counterpart on the same port: it shows that a broken HTTP/2 connection did not
  // upset the other protocol either. It needs a new connection too, and checks the status alone.
  bool serves_health_h1() {
    RawClient c(server_.port());
    const auto r = c.exchange(request_text("GET", "/health"));
    return r && r->status == 200;
  }

  // Must stay declared before `server_`: members are built in this order and the server is given
  // this app's handler. Destruction runs the other way, so the server is gone before the app is.
  TestApp app_;
  TestServer server_;
};

// One curl run and the answer it must give. The trailing members have defaults, so a row can stop
// after the body when it has no header expectations.
struct CurlCase {
  const char* name;
  std::string_view args;
  std::string_view target;
  unsigned status;
  std::string_view body;
  // When set, the body need only start with `body`; otherwise the two must be equal.
  bool body_is_prefix = false;
  std::vector<std::pair<std::string, std::string>> headers{};
  // Fields that must be missing altogether; one present with an empty value would still fail.
  std::vector<std::string> absent{};
};

// Expected values follow from the requests. `{"status":"ok"}` is 15 bytes, hence the
// content-length of 15, which HEAD must report as well although it carries no body. /echo writes
// back what the handler saw, so its one line checks method, path, query, body size and a request
// header together. With chunks=3 and size=5 the stream is five each of a, b and c.
const CurlCase kCurlCases[] = {
    {"GetHealth", "", "/health", 200, R"({"status":"ok"})", false,
     {{"content-type", "application/json"}, {"access-control-allow-origin", "*"}, {"content-length", "15"}}},
    {"PostEcho", "--data-binary hello -H 'X-Test: hi'", "/echo?q=1", 200,
     "method=POST path=/echo target=/echo?q=1 body=5 too_large=0 x-test=hi"},
    {"DeclaredBodyHasSpareRoom", "--data-binary hello", "/spare", 200, "spare=ok"},
    {"PutHealth", "-X PUT", "/health", 200, R"({"status":"ok"})"},
    {"ChatPrefixIsNotARoute", "-X POST", "/v1/chat", 404, "", false,
     {{"access-control-allow-origin", "*"}}},
    {"TrailingSlashIsNotARoute", "", "/health/", 404, ""},
    {"Preflight",
     "-X OPTIONS -H 'origin: http://example.test' -H 'access-control-request-method: POST'",
     "/v1/chat/completions", 200, "", false,
     {{"access-control-allow-origin", "*"}, {"access-control-allow-methods", "GET,POST,OPTIONS"},
      {"access-control-allow-headers", "*"}}},
    {"HeadHasLengthButNoBody", "-I", "/health", 200, "", false, {{"content-length", "15"}}},
    {"HandlerException", "", "/throw", 500, ""},
    // Field names go out lower-case; split values and framing fields are dropped.
    {"OddHandlerHeaders", "", "/odd-headers", 200, "body", false,
     {{"x-good", "kept"}, {"content-length", "4"}},
     {"x-split", "x-injected", "transfer-encoding", "connection"}},
    {"StreamedBodyHasNoLength", "", "/stream?chunks=3&size=5", 200, "aaaaabbbbbccccc", false,
     {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}},
     {"content-length"}},
};

class H2Curl : public H2Server, public ::testing::WithParamInterface<CurlCase> {};

// The reply is asserted before it is dereferenced. curl's exit status is checked apart from the
// HTTP status, since a transfer can break after a good status line; the 404 and 500 rows must exit
// with 0 as well.
TEST_P(H2Curl, AnswersLikeHttp1) {
  const auto& c = GetParam();
  const auto [reply, status] = curl(c.args, c.target);
  ASSERT_TRUE(reply);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reply->status, c.status);
  if (c.body_is_prefix) {
    EXPECT_TRUE(reply->body.starts_with(c.body)) << reply->body;
  } else {
    EXPECT_EQ(reply->body, c.body);
  }
  for (const auto& [name, value] : c.headers) EXPECT_EQ(reply->header(name), value) << name;
  for (const auto& name : c.absent) EXPECT_EQ(reply->header(name), std::nullopt) << name;
}

INSTANTIATE_TEST_SUITE_P(Table, H2Curl, ::testing::ValuesIn(kCurlCases), testing_support::CaseName{});

// nghttp sends the requests for one host over a single connection, so these answers come from
// streams that share it.
TEST_F(H2Server, StreamsOfOneConnectionRunConcurrently) {
  // Each /pair handler answers "together" only while the other one is in flight too.
  const auto [pair_out, pair_status] = run_command(
      "timeout 30 nghttp '" + server_.url("/pair?a") + "' '" + server_.url("/pair?b") + "' 2>&1");
  EXPECT_EQ(pair_status, 0) << pair_out;
  // An exact match with stderr merged in: two answers back to back and nothing else, so a warning
  // from the tool fails the test as well.
  EXPECT_EQ(pair_out, "togethertogether");

  // `-m 40` requests the same URI 40 times.
  const auto [many_out, many_status] =
      run_command("timeout 30 nghttp -m 40 '" + server_.url("/echo") + "' 2>&1");
  EXPECT_EQ(many_status, 0) << many_out;
  // Counts the answers by their common beginning, resuming one character past each hit so that the
  // same one is not found twice.
  std::size_t answers = 0;
  for (auto at = many_out.find("method=GET path=/echo"); at != std::string::npos;
       at = many_out.find("method=GET path=/echo", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 40u) << many_out;
}

// Tests both sides of the boundary: a body of exactly kMaxRequestBody (2097152 bytes, as the
// expected answer spells out) is accepted, and one byte more gives 413.
TEST_F(H2Server, UploadsUpToTheLimitAreTakenAndLargerOnesRefused) {
  const std::string dir = ::testing::TempDir();
  for (const auto size : {kMaxRequestBody, kMaxRequestBody + 1}) {
    const std::string path = dir + "/h2_upload_" + std::to_string(size);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl reads it.
    std::ofstream(path, std::ios::binary) << std::string(size, 'u');
    const auto [reply, status] = curl("--data-binary @" + path, "/v1/chat/completions");
    // Removed before the assertions, so a failing one does not leave a file of megabytes behind.
    std::remove(path.c_str());
    ASSERT_TRUE(reply) << size;
    // Holds for the refused size too: curl must end up with the 413 as a complete answer, not with
    // a transfer error.
    EXPECT_EQ(status, 0) << size;
    if (size == kMaxRequestBody) {
      EXPECT_EQ(reply->status, 200u);
      EXPECT_EQ(reply->body, "size=2097152");
    } else {
      EXPECT_EQ(reply->status, 413u);
      EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
    }
  }
}

// Raises the body limit for one path, to show that the setting takes effect over HTTP/2.
class H2PathBodyLimit : public H2Server {
 protected:
  // 3145728 bytes, above the default of 2097152, so a body of this size can pass only if the
  // per-path limit is applied.
  static constexpr std::size_t kLargeLimit = 3 * 1024 * 1024;
  H2PathBodyLimit()
      : H2Server(ServeOptions{.large_body_paths = {"/v1/chat/completions"}, .large_body_bytes = kLargeLimit}) {}
};

// Other paths keeping kMaxRequestBody is shown over HTTP/1.1 (H1PathBodyLimit) and by
// UploadsUpToTheLimitAreTakenAndLargerOnesRefused.
TEST_F(H2PathBodyLimit, LargerLimitOnItsPaths) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    std::string_view target;
    std::size_t size;
    unsigned status;
    std::string body;
  };
  // The limit is inclusive here as well. The last row adds a query string: the limit must be
  // chosen by path alone, or this upload would be refused.
  const Case cases[] = {
      {"/v1/chat/completions", kLargeLimit, 200, "size=3145728"},
      {"/v1/chat/completions", kLargeLimit + 1, 413, "Failed to buffer the request body: length limit exceeded"},
      {"/v1/chat/completions?a=1", kLargeLimit, 200, "size=3145728"},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/h2_path_upload_" + std::to_string(c.size);
    std::ofstream(path, std::ios::binary) << std::string(c.size, 'u');
    const auto [reply, status] = curl("--data-binary @" + path, c.target);
    std::remove(path.c_str());
    ASSERT_TRUE(reply) << c.target << " " << c.size;
    EXPECT_EQ(reply->status, c.status) << c.target << " " << c.size;
    EXPECT_EQ(reply->body, c.body) << c.target << " " << c.size;
  }
}

// The refusal must come from the declared length: 104857600 bytes are announced and just 1000
// sent, without END_STREAM. A server that waited for the body to pass the limit would not answer
// here.
TEST_F(H2Server, HugeDeclaredUploadIsAnsweredThenReset) {
  H2Client c(server_.port());
  ASSERT_TRUE(c.handshake());
  ASSERT_TRUE(c.open_upload(1, "/v1/chat/completions", 100 * 1024 * 1024));
  ASSERT_TRUE(c.data(1, std::string(1000, 'u'), false));
  const auto answer = c.await_frame(kData, 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, "Failed to buffer the request body: length limit exceeded");
  // END_STREAM shows that the answer was complete before the reset, so the client can keep it.
  EXPECT_NE(answer->flags & kEndStream, 0);
  const auto reset = c.await_frame(kRstStream, 1);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->u32_at(0), 0u);  // NO_ERROR: stop sending, the answer stands
  // The reset must end stream 1 alone; the connection still takes a new request. Client streams
  // use odd, rising numbers, hence 3.
  ASSERT_TRUE(c.request(3, "GET", "/health"));
  const auto headers = c.await_frame(kHeaders, 3);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->indexed_status(), 200u);
}

// :authority is the request's host; a `host` field may repeat it, never name another.
TEST_F(H2Server, HostFieldOtherThanAuthorityResetsTheStream) {
  H2Client c(server_.port());
  ASSERT_TRUE(c.handshake());
  // A host that differs from :authority must be refused before the handler runs; the count at the
  // end confirms it.
  ASSERT_TRUE(c.request(1, "GET", "/health", {}, {{"host", "evil.example"}}));
  const auto reset = c.await_frame(kRstStream, 1);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->u32_at(0), 1u);  // PROTOCOL_ERROR
  // The same field with the matching value passes, so it is the mismatch that is refused and not
  // the presence of `host`.
  ASSERT_TRUE(c.request(3, "GET", "/health", {}, {{"host", "127.0.0.1"}}));
  const auto same = c.await_frame(kHeaders, 3);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->indexed_status(), 200u);
  // The first host agrees and the second does not, so checking the first one alone would let this
  // through.
  ASSERT_TRUE(c.request(5, "GET", "/health", {}, {{"host", "127.0.0.1"}, {"host", "evil.example"}}));
  const auto second = c.await_frame(kRstStream, 5);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->u32_at(0), 1u);
  // Of the three requests, just the one on stream 3 reached the handler.
  EXPECT_EQ(app_.calls.load(), 1);
}

// ---- framing: a body is never read as another request -----------------------------------

// What HTTP/1.1 request smuggling turns on has no room in HTTP/2: DATA frames frame the
// body. What remains is a content-length that disagrees with the DATA received, a
// transfer coding field, and a body that holds what looks like a request.
struct H2FramingCase {
  // A POST to /echo whose body holds further requests, together with the one outcome allowed for
  // it.
  const char* name;
  // When empty, the test sends the true size of the body instead.
  std::optional<std::uint64_t> declared;  // content-length sent, when any
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool answered;  // answered once as the one request it is; else reset, unanswered
};

// A GET /health on stream 3, as HTTP/1.1 text and as an HTTP/2 HEADERS frame.
std::string hidden_requests() {
  // In the hpack_field calls, a non-zero number picks the field name from HPACK's static table (4
  // is :path, 1 is :authority, 28 is content-length) and the name argument stays empty. With 0 the
  // name is written out.
  std::string block = "\x82\x86";  // :method GET, :scheme http
  hpack_field(block, 4, {}, "/health");
  hpack_field(block, 1, {}, "127.0.0.1");
  return "GET /health HTTP/1.1\r\nhost: x\r\n\r\n" + frame_bytes(kHeaders, kEndHeaders | kEndStream, 3, block);
}

// In the first row the declared 5 bytes are exactly "0\r\n\r\n", so the hidden requests begin
// right where a reader trusting the length would stop. The second row declares far more than it
// sends. The last has a correct length and no forbidden field, so it must be served, once.
const H2FramingCase kH2FramingCases[] = {
    {"LengthShorterThanData", 5, "0\r\n\r\n" + hidden_requests(), {}, false},
    {"LengthLongerThanData", 4096, hidden_requests(), {}, false},
    // A connection-specific field: the message is malformed.
    {"TransferEncodingChunked", std::nullopt, "0\r\n\r\n" + hidden_requests(), {{"transfer-encoding", "chunked"}}, false},
    {"BodyHoldsRequests", std::nullopt, hidden_requests(), {}, true},
};

class H2Framing : public H2Server, public ::testing::WithParamInterface<H2FramingCase> {};

// Builds the HEADERS frame by hand so that the length and extra fields can be wrong. Either the
// body is echoed as one request or the stream is reset, and in both outcomes stream 3 must stay
// silent.
TEST_P(H2Framing, NoSecondRequestIsServed) {
  const auto& c = GetParam();
  H2Client client(server_.port());
  ASSERT_TRUE(client.handshake());
  std::string block = "\x83\x86";  // :method POST, :scheme http
  hpack_field(block, 4, {}, "/echo");
  hpack_field(block, 1, {}, "127.0.0.1");
  // Falling back to the real size means that only rows with a declared value disagree with the
  // DATA sent.
  hpack_field(block, 28, {}, std::to_string(c.declared.value_or(c.body.size())));
  for (const auto& [name, value] : c.headers) hpack_field(block, 0, name, value);
  // No END_STREAM flag here, because the body follows; the DATA frame below ends the stream.
  ASSERT_TRUE(client.raw().send(frame_bytes(kHeaders, kEndHeaders, 1, block)));
  ASSERT_TRUE(client.data(1, c.body, true));
  if (c.answered) {
    const auto headers = client.await_frame(kHeaders, 1);
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->indexed_status(), 200u);
    const auto data = client.await_frame(kData, 1);
    ASSERT_TRUE(data);
    // The size in the echo shows that the handler received the whole body, hidden requests
    // included, as plain data.
    EXPECT_NE(data->payload.find(fmt::format("body={}", c.body.size())), std::string::npos) << data->payload;
  } else {
    const auto reset = client.await_frame(kRstStream, 1);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->u32_at(0), 1u);  // PROTOCOL_ERROR
  }
  // Stream 3 was never opened: nothing comes for it (a short bounded look).
  for (auto f = client.next_frame(300ms); f; f = client.next_frame(300ms)) {
    EXPECT_NE(f->stream, 3u) << "frame type " << int(f->type) << " on the hidden stream";
  }
  // Must come before serves_health_h2(), whose own request would raise the count.
  EXPECT_EQ(app_.calls.load(), c.answered ? 1 : 0);
  EXPECT_TRUE(serves_health_h2());
}

INSTANTIATE_TEST_SUITE_P(Table, H2Framing, ::testing::ValuesIn(kH2FramingCases), testing_support::CaseName{});

// With fail_at=2 the producer yields pieces 0 and 1 ("aaaa" and "bbbb") and then fails. The 200 is
// already sent by then, so a stream reset is the way left to report the error.
TEST_F(H2Server, ProducerErrorResetsOnlyItsStream) {
  H2Client c(server_.port());
  ASSERT_TRUE(c.handshake());
  ASSERT_TRUE(c.request(1, "GET", "/stream?chunks=5&size=4&fail_at=2"));
  std::string body;
  std::optional<Frame> reset;
  while (auto f = c.next_frame()) {
    // Skips frames of the connection itself, which travel on stream 0.
    if (f->stream != 1) continue;
    if (f->type == kHeaders) {
      EXPECT_EQ(f->indexed_status(), 200u);
    }
    if (f->type == kData) {
      body += f->payload;
      // END_STREAM on any of these pieces would make the cut-off body look complete to the client.
      EXPECT_EQ(f->flags & kEndStream, 0);
    }
    if (f->type == kRstStream) {
      reset = f;
      break;
    }
  }
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->u32_at(0), 2u);  // INTERNAL_ERROR
  EXPECT_EQ(body, "aaaabbbb");
  // Waits on the probe instead of reading it once, because the server releases the producer on its
  // own time.
  EXPECT_TRUE(app_.probe->wait([](const Probe& p) { return p.destroyed; }));

  ASSERT_TRUE(c.request(3, "GET", "/health"));
  const auto headers = c.await_frame(kHeaders, 3);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->indexed_status(), 200u);
}

// How the client leaves a streamed answer, and what the producer must notice.
struct VanishCase {
  const char* name;
  std::string_view target;
  // Set where the producer is blocked inside next() when the client leaves, so that it must be
  // woken by cancellation. A producer that keeps flowing may be dropped between two calls, so no
  // cancellation is demanded of it.
  bool expect_cancelled;
  /// Reset the stream instead of dropping the connection.
  bool reset_stream;
};

// Both ways of leaving are paired with both producer states. The flowing rows use an endless
// stream, so the producer cannot be destroyed merely because it finished.
const VanishCase kVanishCases[] = {
    {"ConnectionDroppedWhileProducerWaits", "/stream?size=10&block_at=1", true, false},
    {"ConnectionDroppedWhileProducerFlows", "/stream?size=16384&endless", false, false},
    {"StreamResetWhileProducerWaits", "/stream?size=10&block_at=1", true, true},
    {"StreamResetWhileProducerFlows", "/stream?size=16384&endless", false, true},
};

class H2Vanish : public H2Server, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(H2Vanish, ClientThatGoesAwayDestroysTheProducer) {
  const auto& c = GetParam();
  // Held by pointer so that the connection can be dropped in mid-test by destroying the client.
  auto client = std::make_unique<H2Client>(server_.port());
  ASSERT_TRUE(client->handshake());
  ASSERT_TRUE(client->request(1, "GET", c.target));
  // The first DATA frame proves that the producer is running before the client goes away.
  ASSERT_TRUE(client->await_frame(kData, 1));
  if (c.expect_cancelled) {
    // Vanish only once the producer sits in its second, blocking next().
    ASSERT_TRUE(app_.probe->wait([](const Probe& p) { return p.pulled >= 2; }));
  }
  if (c.reset_stream) {
    // H2Client's own reset, which sends RST_STREAM and keeps the connection. The `client.reset()`
    // in the other branch is unique_ptr's: it destroys the client and leaves the pointer null.
    ASSERT_TRUE(client->reset(1, 0x8));  // CANCEL
  } else {
    client.reset();
  }
  EXPECT_TRUE(app_.probe->wait([](const Probe& p) { return p.destroyed; }));
  if (c.expect_cancelled) {
    EXPECT_TRUE(app_.probe->wait([](const Probe& p) { return p.cancelled; }));
  }
  // Null in the rows that dropped the connection; those go straight to the check over a new one.
  if (client) {
    // The connection outlives its reset stream.
    ASSERT_TRUE(client->request(3, "GET", "/health"));
    const auto headers = client->await_frame(kHeaders, 3);
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->indexed_status(), 200u);
  }
  EXPECT_TRUE(serves_health_h2());
}

INSTANTIATE_TEST_SUITE_P(Table, H2Vanish, ::testing::ValuesIn(kVanishCases),
                         testing_support::CaseName{});

// Streams 64 pieces of 16384 bytes, 1048576 in all and about sixteen times the window, to a slow
// reader. The probe counts how often the producer was asked for a piece, which shows whether the
// server pulls ahead of what it may send.
TEST_F(H2Server, FlowControlHoldsTheProducerBack) {
  constexpr std::uint32_t kChunk = 16 * 1024;
  constexpr std::uint32_t kWindow = 65535;  // both the stream's and the connection's
  constexpr int kTotal = 64;
  H2Client c(server_.port());
  // Announces the stream window. The connection's window starts at 65535 by protocol, so both run
  // out together.
  ASSERT_TRUE(c.handshake(kWindow));
  ASSERT_TRUE(c.request(1, "GET", "/stream?size=" + std::to_string(kChunk) + "&chunks=" + std::to_string(kTotal)));
  std::uint64_t received = 0;
  std::uint64_t granted = 0;  // window handed back so far
  bool ended = false;
  while (!ended) {
    const auto f = c.next_frame();
    ASSERT_TRUE(f) << "after " << received << " bytes";
    ASSERT_NE(f->type, kRstStream);
    ASSERT_NE(f->type, kGoaway);
    if (f->type != kData || f->stream != 1) continue;
    received += f->payload.size();
    ended = (f->flags & kEndStream) != 0;
    // The server may send at most granted + kWindow bytes; it may hold one more piece
    // in its session and be pulling the one after.
    const auto may_send = granted + kWindow;
    ASSERT_LE(received, may_send);
    // Before anything is handed back, 65535 / 16384 gives 3 whole pieces, so at most 6 pulls are
    // allowed. The bound moves only when `granted` grows below, so it holds at whatever moment the
    // probe is read.
    ASSERT_LE(app_.probe->pulled_now(), static_cast<int>(may_send / kChunk) + 3)
        << "after " << received << " bytes";
    // Hand the window back a piece at a time, as a slow reader would.
    if (received - granted >= kChunk) {
      const auto back = static_cast<std::uint32_t>(received - granted);
      ASSERT_TRUE(c.window_update(1, back));
      // Stream 0 stands for the connection. DATA uses up both windows, so returning just the
      // stream's share would stall the transfer once the connection's 65535 bytes were spent.
      ASSERT_TRUE(c.window_update(0, back));
      granted += back;
    }
  }
  EXPECT_EQ(received, std::uint64_t{kChunk} * kTotal);
  // One pull per piece, and a last one in which the producer reports its end.
  EXPECT_EQ(app_.probe->pulled_now(), kTotal + 1);
}

// Raw bytes for a new connection that the server must end without calling the handler.
struct BadH2Case {
  const char* name;
  std::string input;
  /// Half-close after sending; otherwise the server must end the connection itself.
  bool give_up = false;
};

// After the preface, junk is read as a frame header: "thi" gives a length of 7628905, far over the
// default limit of 16384. SETTINGS payloads come in entries of six bytes, so five cannot be valid.
// Clients may not open even streams. The truncated rows stop at 16 of the preface's 24 bytes and
// at 5 of a frame header's 9; they are not wrong yet, merely unfinished, so the client must
// half-close.
const BadH2Case kBadH2Cases[] = {
    {"JunkAfterPreface", std::string(kH2Preface) + "this is not a frame at all, not even close"},
    {"SettingsOfBadLength", std::string(kH2Preface) + frame_bytes(kSettings, 0, 0, "12345")},
    {"DataOnIdleStream", std::string(kH2Preface) + frame_bytes(kSettings, 0, 0, {}) +
                             frame_bytes(kData, kEndStream, 1, "hello")},
    {"HeadersOnEvenStream", std::string(kH2Preface) + frame_bytes(kSettings, 0, 0, {}) +
                                frame_bytes(kHeaders, kEndHeaders | kEndStream, 2, "\x82\x86\x84")},
    {"GarbledHeaderBlock", std::string(kH2Preface) + frame_bytes(kSettings, 0, 0, {}) +
                               frame_bytes(kHeaders, kEndHeaders | kEndStream, 1, "\xff\xff\xff\xff")},
    {"TruncatedPreface", std::string(kH2Preface.substr(0, 16)), true},
    {"TruncatedFrame", std::string(kH2Preface) + frame_bytes(kSettings, 0, 0, {}).substr(0, 5), true},
};

class H2BadInput : public H2Server, public ::testing::WithParamInterface<BadH2Case> {};

// Uses RawClient because H2Client's handshake would send a correct opening first. The call count
// is checked ahead of the two health requests, which would raise it.
TEST_P(H2BadInput, EndsTheConnectionAndTheListenerGoesOn) {
  const auto& c = GetParam();
  {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.input));
    // Tells the server that the rest is not coming. The other rows keep their side open, so there
    // the close has to be the server's own decision.
    if (c.give_up) client.shutdown_write();
    EXPECT_TRUE(client.wait_closed());
  }
  EXPECT_EQ(app_.calls.load(), 0);
  EXPECT_TRUE(serves_health_h2());
  EXPECT_TRUE(serves_health_h1());
  EXPECT_TRUE(server_.serving());
}

INSTANTIATE_TEST_SUITE_P(Table, H2BadInput, ::testing::ValuesIn(kBadH2Cases),
                         testing_support::CaseName{});

TEST_F(H2Server, TrailersOverTheHeaderBudgetResetTheStream) {
  H2Client c(server_.port());
  ASSERT_TRUE(c.handshake());
  // Declares the 5 bytes that "hello" really has, so a length mismatch cannot be what causes the
  // reset.
  ASSERT_TRUE(c.open_upload(1, "/echo", 5));
  ASSERT_TRUE(c.data(1, "hello", false));
  // About 100 KiB of trailers (the budget is 64 KiB), in frames of the default size.
  std::string block;
  for (int i = 0; i < 100; ++i)
    hpack_field(block, 0, fmt::format("x-t{}", i), std::string(1000, 'v'));
  constexpr std::size_t kFrame = 16384;
  std::string frames;
  // Cuts the block into frames. A block of 40000 bytes would start frames at 0, 16384 and 32768,
  // and the third is the last because 32768 + 16384 reaches past the end.
  for (std::size_t at = 0; at < block.size(); at += kFrame) {
    const bool first = at == 0;
    const bool last = at + kFrame >= block.size();
    const auto type = first ? kHeaders : kContinuation;
    // END_STREAM belongs on the HEADERS frame that opens the trailers and END_HEADERS on the frame
    // that finishes the block. Until then no other frame may come between them, so all are sent in
    // one go.
    const std::uint8_t flags = (first ? kEndStream : 0) | (last ? kEndHeaders : 0);
    frames += frame_bytes(type, flags, 1, block.substr(at, kFrame));
  }
  ASSERT_TRUE(c.raw().send(frames));
  EXPECT_TRUE(c.await_frame(kRstStream, 1));
  // The body had arrived in full, yet the handler must not have run, because the request was not
  // complete without its trailers.
  EXPECT_EQ(app_.calls.load(), 0);
  EXPECT_TRUE(serves_health_h2());
}

TEST_F(H2Server, ProtocolErrorIsAnsweredWithGoaway) {
  H2Client c(server_.port());
  // Sent raw, since the malformed SETTINGS has to be the client's first frame.
  ASSERT_TRUE(c.raw().send(std::string(kH2Preface) + frame_bytes(kSettings, 0, 0, "12345")));
  const auto goaway = c.await_frame(kGoaway, 0);
  ASSERT_TRUE(goaway);
  // A GOAWAY payload starts with the last stream id in four bytes; the error code follows at
  // offset 4.
  EXPECT_EQ(goaway->u32_at(4), 6u);  // FRAME_SIZE_ERROR
  EXPECT_TRUE(c.raw().wait_closed());
}

// Short deadlines, so that the tests can wait for them to pass.
class H2Deadlines : public H2Server {
 protected:
  H2Deadlines() : H2Server(ServeOptions{.header_timeout = 300ms, .io_timeout = 300ms}) {}
};

TEST_F(H2Deadlines, IdleAndStalledConnectionsAreClosed) {
  {
    // Nothing but the handshake: closed once idle for the head deadline.
    H2Client c(server_.port());
    ASSERT_TRUE(c.handshake());
    EXPECT_TRUE(c.raw().wait_closed());
  }
  {
    // A streamed answer the client never opens the window for: the stream waits on the
    // client alone, so the connection is closed and the producer destroyed.
    H2Client c(server_.port());
    // A window of 1024 is smaller than the 4096-byte piece, so the answer stalls inside its first
    // piece.
    ASSERT_TRUE(c.handshake(1024));
    ASSERT_TRUE(c.request(1, "GET", "/stream?size=4096&endless"));
    EXPECT_TRUE(c.raw().wait_closed());
    // The producer is endless, so its destruction must come from the closed connection.
    EXPECT_TRUE(app_.probe->wait([](const Probe& p) { return p.destroyed; }));
  }
  EXPECT_TRUE(serves_health_h2());
}

// Each case keeps sending valid frames that complete no request. If any traffic renewed the
// deadline, the connection would stay open for as long as the frames came.
TEST_F(H2Deadlines, FramesWithoutRequestsDoNotKeepAConnectionOpen) {
  enum class Setup { None, Upload, StalledAnswer };
  struct Case {
    const char* name;
    Setup setup;
    std::uint8_t type;  // of the frame sent over and over
    std::uint32_t stream;
    std::string payload;
  };
  // A PING payload must be exactly eight bytes; another length would be an error that closes the
  // connection for the wrong reason.
  const std::string ping(8, '\0');
  const Case cases[] = {
      {"PingOnIdle", Setup::None, kPing, 0, ping},
      {"SettingsOnIdle", Setup::None, kSettings, 0, ""},
      // A body trickled a byte at a time is due whole by the body deadline, as over HTTP/1.1.
      {"TrickledBody", Setup::Upload, kData, 1, "x"},
      // An answer the client never opens the window for, while it pings.
      {"PingWhileTheAnswerStalls", Setup::StalledAnswer, kPing, 0, ping},
  };
  for (const auto& c : cases) {
    H2Client client(server_.port());
    ASSERT_TRUE(client.handshake(c.setup == Setup::StalledAnswer ? 1024 : 65535)) << c.name;
    if (c.setup == Setup::Upload) {
      // At one byte per 100 ms, at most 30 of these 1000 bytes arrive, so the body cannot complete
      // during the test.
      ASSERT_TRUE(client.open_upload(1, "/echo", 1000)) << c.name;
    } else if (c.setup == Setup::StalledAnswer) {
      ASSERT_TRUE(client.request(1, "GET", "/stream?size=4096&endless")) << c.name;
    }
    const auto start = std::chrono::steady_clock::now();
    // One frame every 100 ms for up to 3 s, ten times the 300 ms limit.
    bool closed = false;
    for (int i = 0; i < 30 && !closed; ++i) {
      // A failed send suggests that the server has closed; the check after the loop confirms it.
      if (!client.raw().send(frame_bytes(c.type, 0, c.stream, c.payload))) break;
      // This wait also sets the pace of one frame per 100 ms.
      closed = client.raw().wait_closed(100ms);
    }
    if (!closed) closed = client.raw().wait_closed(1s);
    EXPECT_TRUE(closed) << c.name;
    // The full loop would take 3 s, so a close within 2 s came while frames were still arriving
    // and not because they stopped. The margin over 300 ms allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
  }
  EXPECT_TRUE(serves_health_h2());
}

}  // namespace
}  // namespace quellmir::http::testing
