// The streaming relay called directly: what it sends where, what it answers, what it
// counts and logs for complete, failed and broken streams.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/relay_rig.hpp"
#include "support/case_name.hpp"
#include "types/json.hpp"

namespace quellmir::server::relay_testing {
namespace {

// Checks the relay by calling it in-process, without a listener in front of it. Each case builds
// its own RelayRig, scripts a reply on one of its fake servers, calls relay for the head and then
// drains the body. Only after that does it compare client bytes, requests seen, counters and
// captured log lines, because usage, completion and mid-stream errors depend on the body having
// been read. Draining moves the stream out of the response, so it is done once per response. A
// failure before the head comes back as an error from relay and leaves no body to drain. The time
// limits are real seconds.
const std::vector<std::pair<std::string, std::string>> kEventStreamHeaders = {
    {"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};

// Keeps the error-level records of the server target, in the order they were captured. The records
// are copied, so a result stays as it was when later lines arrive, and a test that waits for more
// has to read the capture again.
std::vector<log::Record> errors_of(const log::Capture& cap) {
  std::vector<log::Record> out;
  for (auto& r : cap.records()) {
    if (r.level == log::Level::Error && r.target == "quellmir::server") out.push_back(r);
  }
  return out;
}

// ---- What goes out ----

struct RequestCase {
  const char* name;
  const char* model;
  // Replaces what stream_request sets, so nullopt here means a client that sent no stream_options
  // at all.
  std::optional<types::StreamOptions> stream_options;
  // Nullopt is a client without the header, while an empty string is a header with an empty value.
  // The table holds a case for both, and they must not be merged.
  std::optional<std::string> authorization;
  const char* upstream_suffix;  // appended to the fake upstream's address as upstream-url
  bool to_local;
  // The exact request target the receiving fake must see, with any doubled slash kept.
  const char* target;
  // What the receiving server must see, which differs from the client's value when the request
  // goes to the local model: the upstream credential must not reach it.
  std::optional<std::string> sent_authorization;
};

// The rows pin the routing and rewriting rules one at a time. "Local-Model" differs from the
// configured "local-model" only in case and must still go upstream, and the suffix "/v1/" joined
// with "/chat/completions" gives "/v1//chat/completions" because nothing normalises the slash.
const RequestCase kRequestCases[] = {
    {"RemoteGetsStreamOptionsAndAuthorization", kRemoteModel, std::nullopt, "Bearer sk-1", "/v1",
     false, "/v1/chat/completions", "Bearer sk-1"},
    {"ClientStreamOptionsGoOutUnchanged", kRemoteModel,
     types::StreamOptions{.include_usage = false}, std::nullopt, "/v1", false,
     "/v1/chat/completions", std::nullopt},
    {"EmptyAuthorizationIsStillSent", kRemoteModel, std::nullopt, "", "/v1", false,
     "/v1/chat/completions", ""},
    {"TrailingSlashGivesADoubleSlash", kRemoteModel, std::nullopt, std::nullopt, "/v1/", false,
     "/v1//chat/completions", std::nullopt},
    {"LocalModelGoesToTheEndpointWithoutAuthorization", kLocalModel, std::nullopt, "Bearer sk-1",
     "/v1", true, "/v1/chat/completions", std::nullopt},
    {"ModelNameMustMatchExactly", "Local-Model", std::nullopt, std::nullopt, "/v1", false,
     "/v1/chat/completions", std::nullopt},
    {"OtherStreamOptionsKeptAndUsageAskedFor", kRemoteModel,
     types::StreamOptions{.include_usage = std::nullopt,
                          .extra = R"(,"include_obfuscation":false)"},
     std::nullopt, "/v1", false, "/v1/chat/completions", std::nullopt},
};

class RelayRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RelayRequest, IsSentToTheRightPlaceWithTheRightBody) {
  const RequestCase& c = GetParam();
  // The upstream address with the case's suffix; the fake port is only known once built.
  FakeOpenAi upstream(Reply::sse({delta_payload("hi")}));
  // The rig's own fake upstream is bypassed here, so remote requests have to be read from the
  // separate `upstream`. That fake is declared first and therefore outlives the rig that connects
  // to it. The local model is still the rig's own fake.
  RelayRig rig({.upstream_url = upstream.url(c.upstream_suffix)});

  types::ChatCompletionRequest request = stream_request(c.model);
  request.stream_options = c.stream_options;
  auto res = rig.relay(request, c.authorization);
  ASSERT_TRUE(res.has_value()) << res.error().display();
  EXPECT_EQ(res->status, 200u);
  // Compares the whole list, so an additional header or a different order fails as well as a wrong
  // value.
  EXPECT_EQ(res->headers, kEventStreamHeaders);
  const Drained drained = rig.drain_body(*res);
  EXPECT_FALSE(drained.error.has_value());
  EXPECT_EQ(drained.body, sse_text({delta_payload("hi")}));

  const auto local_seen = rig.local.requests();
  const auto remote_seen = upstream.requests();
  // Both sides are counted, so a request sent to the right place and also to the wrong one would
  // fail. It also guards the front() call below against an empty list.
  ASSERT_EQ(local_seen.size(), c.to_local ? 1u : 0u);
  ASSERT_EQ(remote_seen.size(), c.to_local ? 0u : 1u);
  const auto& seen = c.to_local ? local_seen.front() : remote_seen.front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, c.target);
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // Compares optionals: a missing header equals nullopt but not an empty string, which is how the
  // empty-authorization case differs from the ones without a header.
  EXPECT_EQ(seen.header("authorization"), c.sent_authorization);

  // Rebuilds the body the relay should send from the client's request: missing options are
  // created, and usage is asked for only where the client left it open.
  types::ChatCompletionRequest expected = request;
  if (!expected.stream_options) expected.stream_options.emplace();
  // Tests whether the optional holds a value, not the flag itself. A client that sent
  // include_usage false keeps false, while nullopt becomes true.
  if (!expected.stream_options->include_usage) expected.stream_options->include_usage = true;
  EXPECT_EQ(seen.body, types::write_request(expected));
  // Spelled out as literal JSON because the comparison above uses the same writer on its expected
  // side and would not notice a change in the written form.
  if (!c.stream_options) {
    EXPECT_NE(seen.body.find(R"("stream_options":{"include_usage":true})"), std::string::npos);
  }
  if (c.stream_options && !c.stream_options->extra.empty()) {
    EXPECT_NE(
        seen.body.find(R"("stream_options":{"include_usage":true,"include_obfuscation":false})"),
        std::string::npos)
        << seen.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RelayRequest, ::testing::ValuesIn(kRequestCases), testing_support::CaseName{});

// ---- Complete streams: bytes and counters ----

struct UsageCase {
  const char* name;
  const char* model;
  bool local;
  // Whether the client asked for the usage event; when it did not, the relay asked for
  // it, counts it and keeps it from the client.
  bool asked;
};

// Crosses the destination with whether the client asked for usage, since neither may change what
// is counted: 7 input and 3 output tokens in each row.
const UsageCase kUsageCases[] = {
    {"Remote", kRemoteModel, false, true},
    {"Local", kLocalModel, true, true},
    {"RemoteUsageNotAskedFor", kRemoteModel, false, false},
    {"LocalUsageNotAskedFor", kLocalModel, true, false},
};

class RelayUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(RelayUsage, BodyPassesAsAskedForAndItsUsageIsCountedOnce) {
  const UsageCase& c = GetParam();
  // Opened before the relay runs so that its lines are recorded from the start, and declared
  // before the rig so that it is destroyed after it.
  log::Capture cap("quellmir::server=info");
  RelayRig rig;
  const std::vector<std::string> payloads = {delta_payload("Hel"), delta_payload("lo"), usage_payload(7, 3),
                                             "[DONE]"};
  (c.local ? rig.local : rig.upstream).push(Reply::sse(payloads, 5ms));

  auto res = rig.relay(stream_request(c.model, c.asked), "Bearer sk-1");
  ASSERT_TRUE(res.has_value()) << res.error().display();
  const Drained drained = rig.drain_body(*res);
  EXPECT_FALSE(drained.error.has_value());
  const std::string upstream_body = sse_text(payloads);
  // Without the client's request for usage, just that one event is missing. The deltas and the
  // closing [DONE] must pass unchanged.
  const std::string expected_body =
      c.asked ? upstream_body : sse_text({delta_payload("Hel"), delta_payload("lo"), "[DONE]"});
  EXPECT_EQ(drained.body, expected_body);

  const ProxyStats s = rig.stats->snapshot();
  EXPECT_EQ(s.remote_stream_requests, c.local ? 0u : 1u);
  EXPECT_EQ(s.remote_stream_input_tokens, c.local ? 0u : 7u);
  EXPECT_EQ(s.remote_stream_output_tokens, c.local ? 0u : 3u);
  EXPECT_EQ(s.llm_stream_requests, c.local ? 1u : 0u);
  EXPECT_EQ(s.llm_stream_input_tokens, c.local ? 7u : 0u);
  EXPECT_EQ(s.llm_stream_output_tokens, c.local ? 3u : 0u);
  EXPECT_EQ(s.stream_mid_errors, 0u);
  // The counters are unsigned, so a zero sum shows that none of these non-streaming counters
  // moved.
  EXPECT_EQ(s.remote_requests + s.remote_input_tokens + s.llm_requests + s.llm_input_tokens, 0u);
  ASSERT_EQ(s.per_model.size(), 1u);
  // A streamed call appears under stream_requests and leaves requests at 0, while its tokens go
  // into the same per-model totals for local and remote models.
  EXPECT_EQ(s.per_model.at(c.model),
            (ModelStats{.requests = 0, .input_tokens = 7, .output_tokens = 3, .stream_requests = 1}));

  const auto msgs = cap.messages("quellmir::server");
  ASSERT_EQ(msgs.size(), 1u) << msgs.front();
  const std::string prefix = fmt::format("Stream complete (model={} elapsed=", c.model);
  EXPECT_TRUE(msgs[0].starts_with(prefix)) << msgs[0];
  // The logged size is that of the upstream's body, even when the client received less because the
  // usage event was held back.
  EXPECT_TRUE(msgs[0].ends_with(fmt::format("s bytes={})", upstream_body.size()))) << msgs[0];
  // One decimal for the seconds.
  const auto dot = msgs[0].find('.', prefix.size());
  ASSERT_NE(dot, std::string::npos);
  // In "elapsed=0.1s" the dot is followed by one digit and then the 's', hence the offset of 2.
  // The search starts after the prefix, so a dot in a model name could not be mistaken for it.
  EXPECT_EQ(msgs[0][dot + 2], 's') << msgs[0];
}

INSTANTIATE_TEST_SUITE_P(Table, RelayUsage, ::testing::ValuesIn(kUsageCases), testing_support::CaseName{});

struct StatusCase {
  const char* name;
  const char* model;
  unsigned status;
  const char* logged;
};

const StatusCase kStatusCases[] = {
    {"RemoteUnauthorized", kRemoteModel, 401,
     "Stream upstream returned non-2xx: 401 Unauthorized (model=gpt-test local=false)"},
    {"LocalNotFound", kLocalModel, 404,
     "Stream upstream returned non-2xx: 404 Not Found (model=local-model local=true)"},
};

class RelayStatus : public ::testing::TestWithParam<StatusCase> {};

// An error status is not a relay failure: relay returns a response with the upstream's status and
// its JSON body untouched, yet under the event-stream headers.
TEST_P(RelayStatus, ErrorStatusIsLoggedAndRelayedAsAnEventStream) {
  const StatusCase& c = GetParam();
  log::Capture cap("quellmir::server=info");
  RelayRig rig;
  const std::string body = R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})";
  (std::string_view(c.model) == kLocalModel ? rig.local : rig.upstream).push(Reply::json(body, c.status));

  auto res = rig.relay(stream_request(c.model), "Bearer wrong");
  ASSERT_TRUE(res.has_value()) << res.error().display();
  EXPECT_EQ(res->status, c.status);
  EXPECT_EQ(res->headers, kEventStreamHeaders);
  const Drained drained = rig.drain_body(*res);
  EXPECT_FALSE(drained.error.has_value());
  EXPECT_EQ(drained.body, body);

  const auto errors = errors_of(cap);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, c.logged);
  // The body of an error answer still ends normally, so the completion line follows the error line
  // and nothing is counted as a mid-stream break.
  EXPECT_TRUE(cap.messages("quellmir::server").back().starts_with("Stream complete"));
  EXPECT_EQ(rig.stats->snapshot().stream_mid_errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayStatus, ::testing::ValuesIn(kStatusCases), testing_support::CaseName{});

// ---- Streams that break after their head ----

struct BreakCase {
  const char* name;
  // Given to the rig as its time limit. With 10 s the closing upstream is noticed well before the
  // limit, and with 1 s the limit fires long before the stalled piece due after 10 s.
  std::uint64_t timeout_secs;
  bool slow;  // the upstream stalls past the time limit instead of closing mid-body
};

const BreakCase kBreakCases[] = {
    {"UpstreamClosesMidBody", 10, false},
    {"UpstreamSlowerThanTheTimeLimit", 1, true},
};

class RelayBreak : public ::testing::TestWithParam<BreakCase> {};

TEST_P(RelayBreak, IsLoggedCountedAndPassedOnAsAnError) {
  const BreakCase& c = GetParam();
  log::Capture cap("quellmir::server=info");
  RelayRig rig({.timeout_secs = c.timeout_secs});
  // Usage seen before the break stays counted.
  const std::string sent = sse_text({delta_payload("Hel"), usage_payload(7, 3)}) + "data: {\"choi";
  if (c.slow) {
    rig.upstream.push(Reply::stream({{sent, 0ms}, {"ces\":[]}\n\n", 10s}}));
  } else {
    rig.upstream.push(Reply::close_mid_body(sent, sent.size() + 100));
  }

  auto res = rig.relay(stream_request(kRemoteModel));
  ASSERT_TRUE(res.has_value()) << res.error().display();
  const Drained drained = rig.drain_body(*res);
  ASSERT_TRUE(drained.error.has_value());
  // Separates the two causes: only the stalled upstream may be reported as a timeout, a closed
  // connection may not.
  EXPECT_EQ(drained.error->is_timeout, c.slow);
  // A stream cut for silence tells the client so before it fails.
  const std::string told =
      c.slow ? "event: error\ndata: {\"error\":{\"code\":\"UPSTREAM_TIMEOUT\",\"message\":"
               "\"Upstream sent nothing for 1s\"}}\n\n"
             : "";
  EXPECT_EQ(drained.body, sent + told);

  const auto errors = errors_of(cap);
  ASSERT_EQ(errors.size(), 1u);
  const std::string& line = errors[0].message;
  EXPECT_TRUE(line.starts_with("Stream mid-response disconnect (model=gpt-test elapsed=")) << line;
  // The logged byte count covers only what the upstream sent, so the error event added for the
  // client in the slow case is not part of it. The text after the colon must be the same error
  // chain that the body's reader receives.
  const std::string classes =
      fmt::format("s bytes={} connect=false timeout={}): {}", sent.size(), c.slow, error::error_chain(*drained.error));
  EXPECT_TRUE(line.ends_with(classes)) << line << "\n" << classes;
  // A stream ends with either the disconnect line or the completion line, never both. All captured
  // targets are searched here, not just the server's.
  for (const auto& m : cap.messages()) EXPECT_FALSE(m.starts_with("Stream complete")) << m;

  const ProxyStats s = rig.stats->snapshot();
  EXPECT_EQ(s.stream_mid_errors, 1u);
  EXPECT_EQ(s.remote_stream_requests, 1u);
  EXPECT_EQ(s.remote_stream_input_tokens, 7u);
  EXPECT_EQ(s.remote_stream_output_tokens, 3u);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayBreak, ::testing::ValuesIn(kBreakCases), testing_support::CaseName{});

TEST(RelayIdle, StreamLongerThanTheLimitIsNotCutWhileBytesFlow) {
  log::Capture cap("quellmir::server=info");
  RelayRig rig({.timeout_secs = 1});
  // An event every 300 ms for about 3.3 s: three times the limit in all, never silent
  // for as long as the limit.
  std::vector<std::string> payloads(10, delta_payload("tick"));
  payloads.push_back(usage_payload(4, 10));
  rig.upstream.push(Reply::sse(payloads, 300ms));
  const auto start = std::chrono::steady_clock::now();
  auto res = rig.relay(stream_request(kRemoteModel));
  ASSERT_TRUE(res.has_value()) << res.error().display();
  const Drained drained = rig.drain_body(*res);
  EXPECT_FALSE(drained.error.has_value()) << drained.error->display();
  EXPECT_EQ(drained.body, sse_text(payloads));
  // Proves that the stream really outlived the 1 s limit: 11 events have 10 gaps of 300 ms between
  // them, which is 3 s even if the first event leaves at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(errors_of(cap).empty());
  const ProxyStats s = rig.stats->snapshot();
  EXPECT_EQ(s.stream_mid_errors, 0u);
  // The count comes from the usage event at the very end, so 10 shows that the last event was also
  // read.
  EXPECT_EQ(s.remote_stream_output_tokens, 10u);
}

// A local model stream is bound by llm.timeout-secs between its bytes and by
// llm.stream-max-secs in all; either cut ends with an event the client can see.
TEST(RelayLocalLimits, SilentOrEndlessLocalStreamIsCutWithAnEvent) {
  struct Case {
    const char* name;
    // The pause between events decides which limit is hit. At 3 s the 1 s silence limit fires
    // first, while at 200 ms the silence limit is never reached and the stream runs into the 2 s
    // total.
    std::chrono::milliseconds pace;
    const char* told;
  };
  const Case cases[] = {
      {"Silent", 3s, "event: error\ndata: {\"error\":{\"code\":\"UPSTREAM_TIMEOUT\",\"message\":"
                     "\"Upstream sent nothing for 1s\"}}\n\n"},
      {"Endless", 200ms, "event: error\ndata: {\"error\":{\"code\":\"LOCAL_STREAM_TOO_LONG\",\"message\":"
                         "\"Local model stream lasted longer than 2s\"}}\n\n"},
  };
  for (const auto& c : cases) {
    // Capture and rig are new in each round, so the counts of one error line and one mid-stream
    // error apply to that case alone.
    log::Capture cap("quellmir::server=info");
    RelayRig rig({.timeout_secs = 1, .local_stream_max_secs = 2});
    // 50 events: about 10 s at the endless pace, far past the total limit.
    rig.local.push(Reply::sse(std::vector<std::string>(50, delta_payload("tick")), c.pace));
    const auto start = std::chrono::steady_clock::now();
    auto res = rig.relay(stream_request(kLocalModel));
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().display();
    const Drained drained = rig.drain_body(*res);
    ASSERT_TRUE(drained.error.has_value()) << c.name;
    // The total limit is reported as a timeout too, so the two cuts can be told apart by the code
    // in the event but not by this flag.
    EXPECT_TRUE(drained.error->is_timeout) << c.name;
    // Only the ending is compared, because how many ticks arrive before the cut depends on timing.
    EXPECT_TRUE(drained.body.ends_with(c.told)) << c.name << ": " << drained.body;
    // Uncut, the streams would take about 150 s and 10 s, so finishing within 6 s shows that a
    // limit ended them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << c.name;
    ASSERT_EQ(errors_of(cap).size(), 1u) << c.name;
    EXPECT_TRUE(errors_of(cap)[0].message.starts_with("Stream mid-response disconnect (model=local-model "))
        << errors_of(cap)[0].message;
    EXPECT_EQ(rig.stats->snapshot().stream_mid_errors, 1u) << c.name;
  }
}

// ---- Streams that never get a head ----

enum class Failure { Refused, HeadTimeout };

struct ConnectCase {
  const char* name;
  const char* model;
  Failure failure;
};

const ConnectCase kConnectCases[] = {
    {"RemoteRefused", kRemoteModel, Failure::Refused},
    {"RemoteHeadNeverArrives", kRemoteModel, Failure::HeadTimeout},
    {"LocalRefused", kLocalModel, Failure::Refused},
};

class RelayConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(RelayConnect, FailureIsLoggedProbedAndAnsweredAsUpstreamError) {
  const ConnectCase& c = GetParam();
  const bool local = std::string_view(c.model) == kLocalModel;
  log::Capture cap("quellmir::server=info");
  // Both dead ends are built in every case, but only the one that fits the failure goes into the
  // address. One refuses the connection, the other accepts it and never sends a head.
  RefusingPort refusing;
  FakeOpenAi hanging(Reply::hang());
  const std::string dead_base = c.failure == Failure::Refused
                                    ? "http://127.0.0.1:" + std::to_string(refusing.port())
                                    : "http://127.0.0.1:" + std::to_string(hanging.port());
  // Keeps the case without a head short: the relay gives up after 1 s.
  RelayRig::Options options{.timeout_secs = 1};
  if (local) {
    // The local endpoint is a complete URL that is called as it stands, whereas the upstream URL
    // is a base to which the relay adds "/chat/completions".
    options.local_endpoint = dead_base + "/v1/chat/completions";
  } else {
    options.upstream_url = dead_base + "/v1";
  }
  RelayRig rig(options);

  auto res = rig.relay(stream_request(c.model), "Bearer sk-1");
  ASSERT_FALSE(res.has_value());
  const error::ProxyError& e = res.error();
  EXPECT_EQ(e.kind(), error::ProxyError::Kind::Upstream);
  EXPECT_EQ(e.status(), 502u);
  // The answer names the side that failed.
  const std::string_view prefix = local ? "Failed to call local LLM: " : "Failed to call upstream: ";
  EXPECT_TRUE(e.text().starts_with(prefix)) << e.text();
  // The reason without its prefix. It is looked up in the log line below, so that client and log
  // are held to the same wording.
  const std::string client_text = e.text().substr(prefix.size());
  EXPECT_FALSE(client_text.empty());
  EXPECT_EQ(error::to_answer(e).status, 502u);

  // The start was counted before anything went out, and stays counted.
  const ProxyStats s = rig.stats->snapshot();
  EXPECT_EQ(local ? s.llm_stream_requests : s.remote_stream_requests, 1u);
  EXPECT_EQ(s.per_model.at(c.model).stream_requests, 1u);
  EXPECT_EQ(s.stream_mid_errors, 0u);

  const auto errors = errors_of(cap);
  // A lower bound guards the index below. The failure line must be the first error, whatever else
  // is logged after it.
  ASSERT_GE(errors.size(), 1u);
  const std::string& line = errors[0].message;
  const bool timeout = c.failure == Failure::HeadTimeout;
  const bool connect = c.failure == Failure::Refused;
  if (local) {
    EXPECT_TRUE(line.starts_with("Local LLM stream failed (model=local-model elapsed=")) << line;
    // The local line carries fewer fields than the upstream one: no body size and no body or
    // decode flags.
    EXPECT_NE(line.find(fmt::format("s connect={} timeout={}): {}", connect, timeout, client_text)),
              std::string::npos)
        << line;
    // No probe for the local model: a refused local connection fails in well under this.
    EXPECT_FALSE(cap.wait_for("TCP probe", 1s));
    return;
  }
  EXPECT_TRUE(line.starts_with("Stream connect failed (model=gpt-test elapsed=")) << line;
  // The size counts message text and not the JSON around it: "be brief" has 8 bytes and "hello
  // world" 11, which gives ~19.
  EXPECT_NE(line.find(fmt::format("s body_bytes=~{} connect={} timeout={} body=false decode=false): {}",
                                  kRequestTextBytes, connect, timeout, client_text)),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(" | debug: HttpError"), std::string::npos) << line;

  // The probe of the upstream host on the port the URL names: refused there, reachable
  // where the fake upstream accepts but never answers.
  const auto port = c.failure == Failure::Refused ? refusing.port() : hanging.port();
  const std::string probe =
      fmt::format("TCP probe 127.0.0.1:{} \u2192 {}", port,
                  c.failure == Failure::Refused ? "unreachable: " : "reachable");
  // The probe line may come after relay has returned, so it is awaited, and the messages are read
  // again afterwards instead of reusing `errors`.
  ASSERT_TRUE(cap.wait_for("TCP probe", 6s));
  const auto messages = cap.messages("quellmir::server");
  const auto probed = std::find_if(messages.begin(), messages.end(),
                                   [](const std::string& m) { return m.starts_with("TCP probe"); });
  ASSERT_NE(probed, messages.end());
  // Matching from the start of the line keeps the outcomes apart, since "reachable" directly after
  // the arrow cannot match "unreachable". The reason that follows "unreachable: " is left open.
  EXPECT_TRUE(probed->starts_with(probe)) << *probed;
}

INSTANTIATE_TEST_SUITE_P(Table, RelayConnect, ::testing::ValuesIn(kConnectCases), testing_support::CaseName{});

}  // namespace
}  // namespace quellmir::server::relay_testing
