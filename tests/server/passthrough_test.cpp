// The Responses-API and embeddings routes through the real server, over HTTP/1.1 and
// cleartext HTTP/2: what the upstream receives, what the client gets back byte for byte,
// the counters and the intake line; failures, limits and a client that goes away.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "inbound/server_support.hpp"
#include "log/log.hpp"
#include "server/proxy_harness.hpp"
#include "support/case_name.hpp"
#include "support/temp_dir.hpp"

namespace quellmir::server {
namespace {

using namespace std::chrono_literals;
using testing::ProxyHarness;
using testing::test_config;
using testing_support::FakeOpenAi;
using UpstreamReply = testing_support::Reply;

enum class Protocol { H1, H2 };

// What the client read.
struct Read {
  // Stays 0 when no complete reply was read, so a lost connection fails the status check instead
  // of needing an error path of its own.
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names are compared byte for byte and the first match wins, so callers ask in lower case, the
  // form HTTP/2 puts on the wire.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

// Every header a client of these routes may send, and one that must stay behind.
constexpr std::string_view kClientHeaders[][2] = {
    {"authorization", "Bearer sk-pass"}, {"content-type", "application/json"},
    {"accept", "application/json"},      {"openai-organization", "org-1"},
    {"openai-project", "proj-1"},        {"openai-beta", "responses=v1"},
    {"x-quellmir-bypass", "true"},
};
// The first six of the client headers. x-quellmir-bypass is left out, and the relay test takes a
// header's absence here to mean that the upstream must not see it.
constexpr std::string_view kForwarded[] = {"authorization",       "content-type",   "accept",
                                           "openai-organization", "openai-project", "openai-beta"};

Read send_h1(std::uint16_t port, std::string_view method, std::string_view target,
             std::string_view body) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1\r\n", method, target);
  for (const auto& h : kClientHeaders) text += fmt::format("{}: {}\r\n", h[0], h[1]);
  // A second value of a forwarded header, which the upstream must not get.
  text += "authorization: Bearer sk-second\r\n";
  // A POST states its length even at 0, as in the cancel row, so the server knows that no body
  // follows; a GET or DELETE without a body sends no length.
  if (!body.empty() || method == "POST") text += fmt::format("content-length: {}\r\n", body.size());
  text += "\r\n";
  text += body;
  http::testing::RawClient client(port);
  Read out;
  auto reply = client.exchange(text);
  if (!reply) return out;
  out.status = reply->status;
  out.headers = reply->headers;
  out.body = reply->body;
  return out;
}

// curl with prior knowledge; its output is the head and the body as received.
Read send_h2(const std::string& url, std::string_view method, std::string_view body) {
  // Holds the body file that curl reads, so it has to live until the command has run. Sending the
  // body from a file also keeps the JSON's quotes away from the shell.
  testing_support::TempDir dir;
  std::string cmd = fmt::format("timeout 30 curl -sS -i --http2-prior-knowledge -X {}", method);
  for (const auto& h : kClientHeaders) cmd += fmt::format(" -H '{}: {}'", h[0], h[1]);
  if (!body.empty()) cmd += " --data-binary @" + dir.write("body", std::string(body)).string();
  cmd += " '" + url + "' 2>/dev/null";
  const auto [printed, status] = http::testing::run_command(cmd);
  Read out;
  const auto split = printed.find("\r\n\r\n");
  // A curl failure, the 30-second timeout or an answer that is not HTTP/2 returns the empty Read
  // with status 0.
  if (status != 0 || !printed.starts_with("HTTP/2 ") || split == std::string::npos) return out;
  // "HTTP/2 " takes seven characters, so in "HTTP/2 200" the code is the three at offset 7.
  out.status = static_cast<unsigned>(std::stoul(printed.substr(7, 3)));
  std::string_view head(printed.data(), split);
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
  while (!head.empty()) {
    // split lies before the blank line, so the last header has no line break of its own: find
    // gives npos, and the clamp turns that into the rest of the text. The clamp at the end of the
    // loop then empties head.
    const auto eol = std::min(head.find("\r\n"), head.size());
    const auto line = head.substr(0, eol);
    const auto colon = line.find(": ");
    out.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    head.remove_prefix(std::min(head.size(), eol + 2));
  }
  out.body = printed.substr(split + 4);
  return out;
}

// The counters one exchange should move; every other counter stays at zero.
struct Counted {
  // The table rows fill these by position: plain requests, input and output, then the same three
  // for streams. A row of {} expects nothing to be counted, and a null model expects per_model to
  // stay empty.
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input = 0;
  std::uint64_t remote_output = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t stream_input = 0;
  std::uint64_t stream_output = 0;
  const char* model = nullptr;  // the per_model entry, if any
};

struct RelayCase {
  const char* name;
  Protocol protocol;
  const char* method;
  const char* target;  // sent to quellmir; the upstream gets the same with /v1 under its base
  // Copied from the request constants when the table is built, so those have to stay defined above
  // it: globals in one file are initialised from top to bottom.
  std::string body;
  UpstreamReply (*reply)();
  const char* log_line;
  Counted counted;
};

// Bytes a parser would not keep: spacing, key order and a member no record knows.
const std::string kCreate = R"({ "input":"hi",  "model":"gpt-r", "x_unknown":[1,2] })";
const std::string kCreateStream =
    R"({"model":"gpt-r","stream":true,"input":[{"role":"user","content":"hi"}]})";
const std::string kEmbed =
    R"({"model":"embed-small","input":["a","b","c"],"encoding_format":"float"})";

UpstreamReply created() {
  // The answer names another model than the request: the answer's counts.
  return UpstreamReply::response("hello", 12, 7, "gpt-r-2025")
      .with_header("x-request-id", "req-up-1");
}
// The stream names gpt-r-2025, yet the rows expect its tokens under gpt-r, the model asked for, or
// under unknown when a GET has no body to name one. A plain answer is counted under the model it
// names, if any.
UpstreamReply streamed() {
  auto r = UpstreamReply::response_stream({"Hel", "lo"}, 21, 4, "gpt-r-2025");
  // The completed event cut in the middle of its usage, as a network may cut it.
  std::string last = r.chunks.back().data;
  // last has to be a copy, since this line overwrites the chunk it came from. The event needs at
  // least 40 bytes, or the subtraction wraps round.
  r.chunks.back().data = last.substr(0, last.size() - 40);
  r.chunks.push_back({last.substr(last.size() - 40), 2ms});
  r.headers.emplace_back("x-request-id", "req-up-2");
  return r;
}
UpstreamReply long_event_then_completed() {
  auto r = UpstreamReply::response_stream({"x"}, 30, 2, "gpt-r");
  // An event line of 200 KiB in 8 KiB pieces, held and read whole: the usage after it
  // is still found.
  const std::string big = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"" +
                          std::string(200 * 1024, 'a') + "\"}\n\n";
  // Inserting before the last element each time keeps the pieces in order and the completed event
  // last. 200 KiB is 25 pieces of 8192 bytes, and the text around it adds a 26th, short one.
  for (std::size_t at = 0; at < big.size(); at += 8192) {
    r.chunks.insert(r.chunks.end() - 1, UpstreamReply::Chunk{big.substr(at, 8192), {}});
  }
  return r;
}
UpstreamReply list_items() {
  return UpstreamReply::json(R"({"object":"list","data":[],"first_id":null,"has_more":false})");
}
UpstreamReply deleted() {
  return UpstreamReply::json(R"({"id":"resp_1","object":"response","deleted":true})");
}
UpstreamReply refused() {
  return UpstreamReply::json(
             R"({"error":{"message":"no such model","type":"invalid_request_error"}})", 400)
      .with_header("x-request-id", "req-up-3");
}
// Not JSON, so the row expects no counter to move, not even the request count; the client still
// gets the status, content type and page unchanged.
UpstreamReply html_error() {
  return UpstreamReply::text(503, "<html>down</html>", "text/html; charset=utf-8");
}
UpstreamReply embedded() {
  return UpstreamReply::embeddings(3, 9, "embed-small-v2");
}

// clang-format off
const RelayCase kRelayCases[] = {
    {"CreateHttp1", Protocol::H1, "POST", "/v1/responses", kCreate, created,
     "Responses request: method=POST path=/v1/responses stream=false", {1, 12, 7, 0, 0, 0, "gpt-r-2025"}},
    {"CreateHttp2", Protocol::H2, "POST", "/v1/responses", kCreate, created,
     "Responses request: method=POST path=/v1/responses stream=false", {1, 12, 7, 0, 0, 0, "gpt-r-2025"}},
    {"StreamHttp1", Protocol::H1, "POST", "/v1/responses", kCreateStream, streamed,
     "Responses request: method=POST path=/v1/responses stream=true", {0, 0, 0, 1, 21, 4, "gpt-r"}},
    {"StreamHttp2", Protocol::H2, "POST", "/v1/responses", kCreateStream, streamed,
     "Responses request: method=POST path=/v1/responses stream=true", {0, 0, 0, 1, 21, 4, "gpt-r"}},
    {"LongEventBeforeCompleted", Protocol::H1, "POST", "/v1/responses", kCreateStream, long_event_then_completed,
     "Responses request: method=POST path=/v1/responses stream=true", {0, 0, 0, 1, 30, 2, "gpt-r"}},
    {"ListItemsWithQuery", Protocol::H1, "GET", "/v1/responses/resp_1/input_items?limit=2&order=asc", "",
     list_items, "Responses request: method=GET path=/v1/responses/resp_1/input_items stream=false",
     {1, 0, 0, 0, 0, 0, "unknown"}},
    {"RetrieveStreamHttp2", Protocol::H2, "GET", "/v1/responses/resp_1?stream=true", "", streamed,
     "Responses request: method=GET path=/v1/responses/resp_1 stream=true", {0, 0, 0, 1, 21, 4, "unknown"}},
    {"DeleteHttp2", Protocol::H2, "DELETE", "/v1/responses/resp_1", "", deleted,
     "Responses request: method=DELETE path=/v1/responses/resp_1 stream=false", {1, 0, 0, 0, 0, 0, "unknown"}},
    {"CancelHttp1", Protocol::H1, "POST", "/v1/responses/resp_1/cancel", "", deleted,
     "Responses request: method=POST path=/v1/responses/resp_1/cancel stream=false",
     {1, 0, 0, 0, 0, 0, "unknown"}},
    // An error answer is JSON: counted as a request without tokens, under the asked model.
    {"UpstreamRefusesHttp1", Protocol::H1, "POST", "/v1/responses", kCreate, refused,
     "Responses request: method=POST path=/v1/responses stream=false", {1, 0, 0, 0, 0, 0, "gpt-r"}},
    {"NotJsonMovesNothing", Protocol::H2, "POST", "/v1/responses", kCreate, html_error,
     "Responses request: method=POST path=/v1/responses stream=false", {}},
    {"EmbeddingsHttp1", Protocol::H1, "POST", "/v1/embeddings", kEmbed, embedded,
     "Embeddings request: model=embed-small", {1, 9, 0, 0, 0, 0, "embed-small-v2"}},
    {"EmbeddingsHttp2", Protocol::H2, "POST", "/v1/embeddings", kEmbed, embedded,
     "Embeddings request: model=embed-small", {1, 9, 0, 0, 0, 0, "embed-small-v2"}},
    {"EmbeddingsBodyNotJson", Protocol::H1, "POST", "/v1/embeddings", "not json", refused,
     "Embeddings request: model=unknown", {1, 0, 0, 0, 0, 0, "unknown"}},
};
// clang-format on

class PassthroughRelay : public ::testing::TestWithParam<RelayCase> {
 protected:
  // Both fakes come before the proxy because its configuration takes their addresses; destruction
  // runs the other way, so the proxy goes first while its upstreams still exist.
  FakeOpenAi upstream_;
  FakeOpenAi local_;
  ProxyHarness proxy_{test_config(upstream_.url("/v1"), local_.url())};
};

TEST_P(PassthroughRelay, UpstreamGetsTheRequestAndClientGetsTheAnswer) {
  const RelayCase& c = GetParam();
  const UpstreamReply reply = c.reply();
  std::string answer_bytes = reply.body;
  for (const auto& chunk : reply.chunks) answer_bytes += chunk.data;
  upstream_.push(reply);
  // Has to exist before the request is sent, or the intake line would be missed.
  log::Capture cap("quellmir::server=info");

  const Read r = c.protocol == Protocol::H1 ? send_h1(proxy_.port(), c.method, c.target, c.body)
                                            : send_h2(proxy_.url(c.target), c.method, c.body);

  // What the upstream received.
  const auto seen = upstream_.requests();
  // An ASSERT, since the checks below index seen[0]. A request sent to local_ by mistake, or sent
  // twice upstream, also stops here.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, c.method);
  EXPECT_EQ(seen[0].target, c.target) << "the base URL ends in /v1, so the target is the same";
  EXPECT_TRUE(seen[0].body == c.body) << "body bytes differ: " << seen[0].body;
  for (const auto& h : kClientHeaders) {
    const bool forwarded =
        std::find(std::begin(kForwarded), std::end(kForwarded), h[0]) != std::end(kForwarded);
    if (forwarded) {
      EXPECT_EQ(seen[0].header(h[0]), std::string(h[1])) << h[0];
    } else {
      EXPECT_EQ(seen[0].header(h[0]), std::nullopt) << h[0];
    }
  }
  // Counted by hand because a lookup by name would not show a duplicate. The HTTP/1.1 rows sent
  // two values, sk-pass and then sk-second; the check above wants the first.
  std::size_t authorizations = 0;
  for (const auto& [name, value] : seen[0].headers)
    authorizations += name == "authorization" ? 1 : 0;
  EXPECT_EQ(authorizations, 1u);

  // What the client got.
  EXPECT_EQ(r.status, reply.status);
  EXPECT_EQ(r.header("content-type"), reply.content_type);
  // The upstream's x-request-id comes back under the proxy's own name. When the reply has none
  // this stays nullopt, so the check also fails if the proxy makes one up.
  std::optional<std::string> request_id;
  for (const auto& [name, value] : reply.headers) {
    if (name == "x-request-id") request_id = value;
  }
  EXPECT_EQ(r.header("x-quellmir-request-id"), request_id);
  EXPECT_EQ(r.body.size(), answer_bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies, which run past 200
  // KiB in one row.
  EXPECT_TRUE(r.body == answer_bytes) << "answer bytes differ";

  const ProxyStats s = proxy_.stats();
  ProxyStats want;
  want.remote_requests = c.counted.remote_requests;
  want.remote_input_tokens = c.counted.remote_input;
  want.remote_output_tokens = c.counted.remote_output;
  want.remote_stream_requests = c.counted.stream_requests;
  want.remote_stream_input_tokens = c.counted.stream_input;
  want.remote_stream_output_tokens = c.counted.stream_output;
  if (c.counted.model) {
    // One entry holds both kinds: tokens of plain and streamed requests are added, request counts
    // are kept apart. For StreamHttp1 this gives requests 0, input 0 + 21, output 0 + 4 and
    // stream_requests 1.
    want.per_model[c.counted.model] =
        ModelStats{.requests = c.counted.remote_requests,
                   .input_tokens = c.counted.remote_input + c.counted.stream_input,
                   .output_tokens = c.counted.remote_output + c.counted.stream_output,
                   .stream_requests = c.counted.stream_requests};
  }
  EXPECT_EQ(s, want);
  EXPECT_EQ(proxy_.requests_processed(), 0u) << "only chat requests count there";

  const auto lines = cap.messages("quellmir::server");
  ASSERT_FALSE(lines.empty());
  // Only the first line is fixed, so it must be written before anything else is logged. Its path
  // leaves out the query, as ListItemsWithQuery shows.
  EXPECT_EQ(lines.front(), c.log_line);
}

INSTANTIATE_TEST_SUITE_P(Table, PassthroughRelay, ::testing::ValuesIn(kRelayCases),
                         testing_support::CaseName{});

// ---- Failures and limits ----

class PassthroughEdges : public ::testing::Test {
 protected:
  Read post(const ProxyHarness& proxy, std::string_view target, std::string_view body) {
    return send_h1(proxy.port(), "POST", target, body);
  }

  FakeOpenAi upstream_;
  FakeOpenAi local_;
  ProxyHarness proxy_{test_config(upstream_.url("/v1"), local_.url())};
};

TEST_F(PassthroughEdges, NoConnectionIsTheUpstreamError) {
  // Declared before the proxy so that the port keeps refusing for as long as the proxy may call
  // it.
  testing_support::RefusingPort refusing;
  ProxyHarness proxy(
      test_config(fmt::format("http://127.0.0.1:{}/v1", refusing.port()), local_.url()));
  for (const char* target : {"/v1/responses", "/v1/embeddings"}) {
    const Read r = post(proxy, target, kCreate);
    EXPECT_EQ(r.status, 502u) << target;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_TRUE(r.body.starts_with(
        R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"))
        << r.body;
  }
  // A call that never got an answer counts nowhere, not even as a request, unlike an upstream's
  // JSON error.
  EXPECT_EQ(proxy.stats(), ProxyStats{});
}

TEST_F(PassthroughEdges, BodyCutOffIsTheUpstreamReadError) {
  upstream_.push(UpstreamReply::close_mid_body(R"({"object":"resp)", 400));
  const Read r = post(proxy_, "/v1/responses", kCreate);
  // The client sees a 502 and not the upstream's own status, so a plain answer has to be read to
  // its end before anything is sent on.
  EXPECT_EQ(r.status, 502u);
  EXPECT_TRUE(r.body.find("Failed to read upstream response: ") != std::string::npos) << r.body;
  EXPECT_EQ(proxy_.stats(), ProxyStats{});
}

TEST_F(PassthroughEdges, OnlyTheRoutesAndWhatIsBelowResponsesAreForwarded) {
  struct Target {
    const char* method;
    const char* target;
    unsigned status;
  };
  upstream_.set_default(UpstreamReply::json("{}"));
  log::Capture cap("quellmir::server=info");
  // Segments are judged after decoding: %2E%2e is ".." and %2e is ".", both refused, while a..b is
  // a plain name and %20 decodes to a blank. Refusing an encoded slash or backslash keeps
  // x%2F..%2F..%2Fadmin from climbing out of /v1/responses. Nothing is served below
  // /v1/embeddings, so /v1/embeddings/x is a 404.
  const Target cases[] = {
      {"POST", "/v1/responsesX", 404},
      {"POST", "/v1/embeddings/x", 404},
      {"POST", "/v1/responses/../chat/completions", 404},
      {"POST", "/v1/responses/%2E%2e/models", 404},
      {"POST", "/v1/responses/.", 404},
      {"POST", "/v1/responses/%2e", 404},
      // A '/' or '\' inside a segment is structure to an upstream that decodes first.
      {"POST", "/v1/responses/..%2fchat", 404},
      {"POST", "/v1/responses/x%2F..%2F..%2Fadmin", 404},
      {"POST", "/v1/responses/..%5cadmin", 404},
      {"POST", "/v1/responses/..\\admin", 404},
      {"GET", "/v1/responses/a%5Cb", 404},
      // Only the methods the APIs define are forwarded.
      {"CONNECT", "/v1/responses/x", 405},
      {"TRACE", "/v1/responses/x", 405},
      {"PUT", "/v1/responses/x", 405},
      {"PATCH", "/v1/embeddings", 405},
      {"HEAD", "/v1/embeddings", 405},
      // Forwarded: a dot inside a name, an escape that decodes to neither dot nor slash,
      // and the three methods.
      {"POST", "/v1/responses/", 200},
      {"POST", "/v1/responses/a..b", 200},
      {"GET", "/v1/responses/resp_1%20x?include=a", 200},
      {"DELETE", "/v1/responses/resp_1", 200},
      {"POST", "/v1/embeddings", 200},
  };
  std::size_t forwarded = 0;
  for (const Target& t : cases) {
    const Read r = send_h1(proxy_.port(), t.method, t.target, t.method == std::string_view("POST") ? kCreate : "");
    EXPECT_EQ(r.status, t.status) << t.method << " " << t.target;
    if (t.status == 405) {
      EXPECT_EQ(r.header("allow"), "GET, POST, DELETE") << t.target;
    }
    if (t.status == 200) ++forwarded;
  }
  // Five rows expect 200. Equal counts prove that no refused request reached the upstream, even if
  // its client status was right.
  EXPECT_EQ(upstream_.request_count(), forwarded);
  EXPECT_EQ(cap.messages("quellmir::server").size(), forwarded)
      << "a refused path is no request of the route";
}

// A completed event carries the whole response, so it can be long: one of 200 KB is
// counted; one past the scan's bound is passed on uncounted, and a WARN says so.
TEST_F(PassthroughEdges, LongCompletedEventIsCountedOrWarnedAbout) {
  // Each round has its own upstream and proxy, so the counters start from zero and the second
  // round cannot inherit the first one's 30 tokens.
  for (const bool counted : {true, false}) {
    FakeOpenAi upstream;
    ProxyHarness proxy(test_config(upstream.url("/v1"), local_.url()));
    // 200 KB of text in one delta, or 2.4 MB in deltas of 600 KB (each delta line stays
    // within the bound; the completed line does not).
    const auto deltas = counted ? std::vector<std::string>{std::string(200'000, 'a')}
                                : std::vector<std::string>(4, std::string(600'000, 'a'));
    upstream.push(UpstreamReply::response_stream(deltas, 30, 2, "gpt-r"));
    log::Capture cap("quellmir::server=warn");
    const Read r = post(proxy, "/v1/responses", kCreateStream);
    EXPECT_EQ(r.status, 200u);
    // Holds in both rounds: a line too long to be read for usage is still passed to the client.
    EXPECT_NE(r.body.find("response.completed"), std::string::npos);
    EXPECT_EQ(proxy.stats().remote_stream_input_tokens, counted ? 30u : 0u) << counted;
    const auto warnings = cap.messages("quellmir::server");
    if (counted) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0],
                "Passthrough stream line over 1048576 bytes was not read (path=/v1/responses): its tokens, "
                "if any, are not counted");
    }
  }
}

// Embeddings keep 2 MiB; the Responses route takes server.max-image-request-bytes (the
// BodyLimit table of routes_test.cpp).
TEST_F(PassthroughEdges, BodyOverTheLimitIsRefusedUnsent) {
  const std::string big(http::kMaxRequestBody + 1, 'x');
  const Read r = post(proxy_, "/v1/embeddings", big);
  EXPECT_EQ(r.status, 413u);
  // The refusal is plain text, not the JSON error object that upstream failures get.
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(upstream_.request_count(), 0u);
}

TEST_F(PassthroughEdges, ClientThatGoesAwayCancelsTheUpstreamStream) {
  std::vector<UpstreamReply::Chunk> chunks = testing_support::response_events({"a"}, 1, 1, "gpt-r");
  // The completed event comes long after the client has gone.
  chunks.back().delay = 60s;
  upstream_.push(UpstreamReply::stream(std::move(chunks)));
  {
    // The block ends the client's life, and with it the connection, before the checks below.
    http::testing::RawClient client(proxy_.port());
    ASSERT_TRUE(client.send(http::testing::post_text("/v1/responses", kCreateStream,
                                                     "content-type: application/json\r\n")));
    std::string seen;
    // At most 20 waits of 500 ms, so 10 seconds. Waiting for response.created proves the stream is
    // under way; leaving earlier would test a request cancelled before its answer began.
    for (int i = 0; i < 20 && seen.find("response.created") == std::string::npos; ++i) {
      seen += client.receive_some(65536, 500ms);
    }
    ASSERT_NE(seen.find("response.created"), std::string::npos) << seen;
  }
  // 10 seconds is well short of the 60 the last event waits, so the close can only come from the
  // proxy giving up, not from the stream ending.
  EXPECT_TRUE(upstream_.wait_for_peer_closed(1, 10s));
  const ProxyStats s = proxy_.stats();
  // The request is counted once the stream has begun; its tokens stay 0 because the usage comes in
  // the completed event, which was never sent.
  EXPECT_EQ(s.remote_stream_requests, 1u);
  EXPECT_EQ(s.remote_stream_input_tokens, 0u);
  EXPECT_EQ(s.stream_mid_errors, 0u) << "a client going away is no broken stream";
}

}  // namespace
}  // namespace quellmir::server
