// The pipeline path: local answers, forwarding with the processed conversation, the
// request-id echo, upstream failures, and what each route counts.

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/forward.hpp"
#include "server/proxy_harness.hpp"
#include "support/case_name.hpp"
#include "support/runtime.hpp"
#include "types/json.hpp"

namespace quellmir::server {
namespace {

using namespace std::chrono_literals;
using testing::ProxyHarness;
using testing::RefusingPort;
using testing::chat_body;
using testing::test_config;
using testing_support::FakeOpenAi;
using FakeReply = testing_support::Reply;

// A 60-line log that the keyword classifier sends upstream ("design" → ARCHITECTURE).
std::string long_design_text(const char* line_break) {
  // Callers pass line_break in its JSON escaped form, such as a backslash and an n, because the
  // text goes into a request body as written. The break becomes a real one when the body is
  // parsed, which is why truncated_design_text takes real line ends instead.
  std::string text;
  for (int i = 1; i <= 60; ++i) {
    // The break goes between lines and not after the last, so the text has exactly 60 lines and no
    // empty 61st one that would shift the counts in the cut version.
    if (i > 1) text += line_break;
    text += "[INFO] design line " + std::to_string(i);
  }
  return text;
}

// The same log as sent upstream: its first 12 and last 38 lines, line ends as they came.
std::string truncated_design_text(std::string_view eol = "\n") {
  std::string text;
  for (int i = 1; i <= 12; ++i) text += "[INFO] design line " + std::to_string(i) + std::string(eol);
  text += "[\u2026 10 lines of the log cut \u2026]" + std::string(eol);
  for (int i = 23; i <= 60; ++i) {
    text += "[INFO] design line " + std::to_string(i);
    if (i < 60) text += eol;
  }
  return text;
}

// Holds a fake upstream, a fake local model and a proxy wired to both. Derived fixtures change the
// setup by overriding make_config, and each test scripts replies by pushing them before it sends a
// request.
class PipelineForward : public ::testing::Test {
 protected:
  // With the local model answering 503 by default, classification falls back to keywords, so the
  // wording of a test's message picks the route: "design" goes upstream.
  PipelineForward() : local_(FakeReply::text(503, "down")) {}
  // The proxy is built here and not in the constructor because make_config is virtual: called from
  // the base constructor it would not reach an override, and the members of the derived class
  // would not exist yet.
  void SetUp() override { proxy_.emplace(make_config()); }
  virtual config::Config make_config() {
    return test_config(upstream_.url("/v1"), local_.url("/v1/chat/completions"));
  }

  FakeOpenAi upstream_;
  FakeOpenAi local_;
  // Declared last so that it is destroyed first among these members, while the two fakes its
  // configuration points to are still there.
  std::optional<ProxyHarness> proxy_;
};

TEST_F(PipelineForward, LocalOnlyIsAnsweredByTheLocalModelWithEveryMember) {
  // The classification answer is no verdict (keywords decide: SHELL, local only); the
  // second call to the local model is the answer itself.
  local_.push(FakeReply::completion("no verdict here"));
  // The 9 and 4 are the usage this answer reports; they come back below as the llm token counts
  // and in the entry for the model.
  local_.push(FakeReply::completion("src/a.cpp\nsrc/b.cpp", 9, 4, "local-test-model"));
  // 3 bytes and 10 bytes (two-byte letters count by their bytes): 0 + 2.
  const std::string body =
      R"({"model":"gpt-test","messages":[{"role":"system","content":"é!"},)"
      R"({"role":"user","content":"ls -ééé"}],"tools":[{"type":"function","function":{"name":"run","strict":true}}],)"
      R"("parallel_tool_calls":false})";
  log::Capture cap("quellmir::server=info");
  // The client sends a key here so that the check on the local model's request can show that it is
  // not passed on.
  const auto reply = proxy_->chat(body, "authorization: Bearer sk-1\r\n");

  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, testing_support::completion_json("src/a.cpp\nsrc/b.cpp", 9, 4, "local-test-model"));
  // The echo header carries the id of an upstream answer, and no upstream was called.
  EXPECT_FALSE(reply.header("x-quellmir-request-id").has_value());

  EXPECT_EQ(upstream_.request_count(), 0u);
  const auto seen = local_.requests();
  // One call to classify and one to answer. The checks that follow look at seen[1], the answering
  // call.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/v1/chat/completions");
  EXPECT_FALSE(seen[1].header("authorization").has_value());
  // Compared byte for byte: the model name is replaced by the local one, while the tools, the
  // nested strict flag and parallel_tool_calls keep their values and their order.
  EXPECT_EQ(seen[1].body,
            R"({"model":"local-test-model","messages":[{"role":"system","content":"é!"},)"
            R"({"role":"user","content":"ls -ééé"}],"tools":[{"type":"function","function":{"name":"run","strict":true}}],)"
            R"("parallel_tool_calls":false})");
  ProxyStats want;
  want.local_requests = 1;
  // Each message is divided by four and rounded down on its own: 3 / 4 = 0 and 10 / 4 = 2.
  // Dividing the 13 bytes together would give 3.
  want.local_input_tokens_estimated = 2;
  want.llm_requests = 1;
  want.llm_input_tokens = 9;
  want.llm_output_tokens = 4;
  want.per_model["local-test-model"] = ModelStats{.requests = 1, .input_tokens = 9, .output_tokens = 4};
  // The whole structure is compared, so a counter not set in want must still have its default
  // value. The classification call, which gave no verdict, therefore must not show up in
  // llm_requests.
  EXPECT_EQ(proxy_->stats(), want);
  const auto lines = cap.messages("quellmir::server");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Intent: SHELL, Route: local_only, Local: true");
}

TEST_F(PipelineForward, RemoteRouteForwardsTheCompressedConversationAndEchoesTheRequestId) {
  upstream_.push(FakeReply::completion("ok", 12, 4, "gpt-test").with_header("x-request-id", "req-42"));
  // The log uses CRLF to show that the cut keeps the client's line ends: the escaped form goes
  // into the body, and the expected message below has the real characters.
  const std::string body = chat_body("gpt-test", {long_design_text("\\r\\n")},
                                     R"(,"temperature":0.5,"max_tokens":7,"stop":["END"])");
  log::Capture cap("quellmir::server=info");
  const auto reply = proxy_->chat(body, "authorization: Bearer sk-9\r\n");

  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("x-quellmir-request-id"), "req-42");
  EXPECT_EQ(reply.body, testing_support::completion_json("ok", 12, 4, "gpt-test"));

  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  auto sent = types::read_request(requests[0].body);
  ASSERT_TRUE(sent.has_value()) << requests[0].body;
  auto expected = types::read_request(body);
  ASSERT_TRUE(expected.has_value());
  // The expected request is the client's own body, parsed, with one message replaced. Comparing
  // whole requests thus also covers temperature, max_tokens and stop.
  expected->messages[0] = types::text_message(types::Role::User, truncated_design_text("\r\n"));
  EXPECT_EQ(*sent, *expected) << "only the user message changed";

  ProxyStats want;
  want.remote_requests = 1;
  want.remote_input_tokens = 12;
  want.remote_output_tokens = 4;
  want.per_model["gpt-test"] = ModelStats{.requests = 1, .input_tokens = 12, .output_tokens = 4};
  EXPECT_EQ(proxy_->stats(), want);
  const auto lines = cap.messages("quellmir::server");
  // An exact count, since a fallback or a failure on the way would add a line of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Intent: ARCHITECTURE, Route: remote_only, Local: false");
}

TEST_F(PipelineForward, ErrorStatusIsRelayedAndCountedWithoutTokens) {
  const std::string error_body = R"({"error":{"message":"slow down","type":"rate_limit"}})";
  upstream_.push(FakeReply::json(error_body, 429));
  const auto reply = proxy_->chat(chat_body("gpt-test", {"design a cache"}));
  EXPECT_EQ(reply.status, 429u);
  EXPECT_EQ(reply.body, error_body);
  ProxyStats want;
  want.remote_requests = 1;
  // An error in JSON still counts as a request of the route and of the model, with the token
  // counts left at zero. An answer that is not JSON is not counted at all, as the next test shows.
  want.per_model["gpt-test"] = ModelStats{.requests = 1};
  EXPECT_EQ(proxy_->stats(), want);
}

TEST_F(PipelineForward, AnswerThatIsNotJsonIsRelayedAsJsonUncounted) {
  upstream_.push(FakeReply::text(502, "<html>bad gateway</html>", "text/html")
                     .with_header("x-request-id", "req-1"));
  const auto reply = proxy_->chat(chat_body("gpt-test", {"design a cache"}));
  EXPECT_EQ(reply.status, 502u);
  // The upstream said text/html: the status, the body and the request id are passed on as they
  // came, but the content type is replaced.
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, "<html>bad gateway</html>");
  EXPECT_EQ(reply.header("x-quellmir-request-id"), "req-1");
  EXPECT_EQ(proxy_->stats(), ProxyStats{});
}

class PipelineUnreachable : public PipelineForward {
 protected:
  config::Config make_config() override {
    // refusing_ belongs to the derived class. It can be used here because SetUp calls make_config
    // once the whole object has been constructed.
    return test_config(refusing_.url("/v1"), local_.url("/v1/chat/completions"));
  }
  RefusingPort refusing_;
};

TEST_F(PipelineUnreachable, IsA502WithTheConversationSizeInTheLog) {
  log::Capture cap("quellmir::server=info");
  // "design a cache" is 14 bytes, "ü" 2 more.
  const auto reply = proxy_->chat(chat_body("gpt-test", {"design a cache", "ü"}));
  EXPECT_EQ(reply.status, 502u);
  EXPECT_TRUE(reply.body.starts_with(
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"))
      << reply.body;
  const auto lines = cap.messages("quellmir::server");
  // The failure is the third line, after the two that an answered request on this route also logs.
  // The assertion also guards the index used next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("Non-stream connect failed (model=gpt-test elapsed=")) << lines[2];
  // The size is that of the message texts, 14 + 2 = 16 bytes, and not that of the JSON body around
  // them.
  EXPECT_NE(lines[2].find("s body_bytes=~16 connect=true timeout=false): "), std::string::npos)
      << lines[2];
  // A request that got no upstream answer leaves the route counters untouched, yet it does count
  // as processed.
  EXPECT_EQ(proxy_->stats(), ProxyStats{});
  EXPECT_EQ(proxy_->requests_processed(), 1u);
}

class PipelineSlowUpstream : public PipelineForward {
 protected:
  config::Config make_config() override {
    auto c = PipelineForward::make_config();
    // The shortest whole number of seconds, so that a hanging upstream ends the request soon. The
    // other settings stay those of the base fixture.
    c.server.upstream_timeout_secs = 1;
    return c;
  }
};

TEST_F(PipelineSlowUpstream, WholeRequestTimeoutIsA502) {
  upstream_.set_default(FakeReply::hang());
  log::Capture cap("quellmir::server=info");
  const auto reply = proxy_->chat(chat_body("gpt-test", {"design a cache"}));
  EXPECT_EQ(reply.status, 502u);
  EXPECT_NE(reply.body.find("UPSTREAM_ERROR"), std::string::npos);
  const auto lines = cap.messages("quellmir::server");
  ASSERT_EQ(lines.size(), 3u);
  // The "1." pins the elapsed time to at least one and less than two seconds: the limit ended the
  // wait, not an early failure. The line has the same opening as for a refused connection, and the
  // timeout flag tells them apart.
  EXPECT_TRUE(lines[2].starts_with("Non-stream connect failed (model=gpt-test elapsed=1.")) << lines[2];
  EXPECT_NE(lines[2].find("timeout=true"), std::string::npos) << lines[2];
}

// ---- answers larger than server.max-answer-bytes -----------------------------------------

struct CapCase {
  const char* name;
  bool bypass;
  bool announced;  // with a content-length, else chunked
};

class AnswerCap : public ::testing::TestWithParam<CapCase> {
 protected:
  // 1 << 20 is 1048576, the number that appears in the expected error text; the two must change
  // together.
  static constexpr std::size_t kLimit = 1 << 20;
  // Building the proxy in the constructor works here because no virtual call is involved and both
  // fakes, initialized before the body runs, already have their ports.
  AnswerCap() {
    // The local model is down, so the keyword classifier decides and the upstream gets
    // only the forwarded request.
    auto c = test_config(upstream_.url("/v1"), local_.url("/v1/chat/completions"));
    c.server.max_answer_bytes = kLimit;
    proxy_.emplace(c);
  }
  FakeOpenAi upstream_;
  FakeOpenAi local_{FakeReply::text(503, "down")};
  std::optional<ProxyHarness> proxy_;
};

TEST_P(AnswerCap, LargerAnswerIsA502AndIsNotReadOn) {
  const auto& c = GetParam();
  // 100 MiB, a hundred times the limit, so a proxy that read on would have far more to take in
  // than the one that stops.
  constexpr std::size_t kAnswer = 100u << 20;
  if (c.announced) {
    upstream_.push(FakeReply::json(std::string(kAnswer, ' ')));
  } else {
    // A hundred chunks of exactly the limit each. The first alone still fits and the second goes
    // over, so without an announced length the excess is noticed only while reading.
    std::vector<FakeReply::Chunk> chunks(kAnswer / kLimit, FakeReply::Chunk{std::string(kLimit, ' ')});
    upstream_.push(FakeReply::stream(std::move(chunks), "application/json"));
  }
  const auto reply = proxy_->chat(chat_body("gpt-test", {"design a cache"}),
                                  c.bypass ? "x-quellmir-bypass: true\r\n" : "");
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.body,
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream )"
            R"(response: answer larger than 1048576 bytes"}})");
  // The transfer was abandoned: its connection is closed, not kept for reuse.
  EXPECT_TRUE(upstream_.wait_for_peer_closed(1, 5s));
  // The abandoned answer adds nothing to the counters, on the bypass and the pipeline path alike.
  EXPECT_EQ(proxy_->stats(), ProxyStats{});

  // An answer of exactly the limit still passes, on a new connection.
  const std::string fits = testing_support::completion_json("ok", 1, 1, "gpt-test");
  // White space after a JSON value is allowed, so the padding brings the answer to exactly the
  // limit and leaves it valid JSON.
  upstream_.push(FakeReply::json(fits + std::string(kLimit - fits.size(), ' ')));
  const auto next = proxy_->chat(chat_body("gpt-test", {"design a cache"}),
                                 c.bypass ? "x-quellmir-bypass: true\r\n" : "");
  EXPECT_EQ(next.status, 200u);
  // The padding comes back as well: the body is relayed with its full length and not written anew.
  EXPECT_EQ(next.body.size(), kLimit);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerCap,
                         ::testing::ValuesIn(std::vector<CapCase>{
                             {"PipelineAnnounced", false, true},
                             {"PipelineChunked", false, false},
                             {"BypassAnnounced", true, true},
                             {"BypassChunked", true, false},
                         }),
                         testing_support::CaseName());

// ---- routes the keyword classifier does not produce, and pipeline failures --------------

class ByRoute : public ::testing::Test {
 protected:
  // The server is never started. It serves to build the state, which the tests hand to
  // answer_by_route themselves, so they can choose any pipeline result without a classification
  // taking place.
  ByRoute() {
    auto server = ProxyServer::create(
        http::Executors(rt_.executor()), test_config(upstream_.url("/v1"), local_.url("/v1/chat/completions")));
    // An exception, because the fatal assertions of GoogleTest cannot be used in a constructor; it
    // fails the test before a body runs on a missing state.
    if (!server) throw std::runtime_error(server.error().debug());
    state_ = std::make_shared<const AppState>(server->build_state());
  }

  // The outcome stands for what the pipeline gave: a result with its route, or an error. The body
  // is parsed first, as answer_by_route takes a request and not text.
  ChatOutcome answer(std::string_view body, std::expected<pipeline::PipelineResult, error::ProxyError> outcome,
                     std::optional<std::string> authorization = std::nullopt) {
    auto request = types::read_request(std::string(body));
    if (!request) throw std::runtime_error(request.error().display());
    return rt_.run(answer_by_route(state_, std::move(*request), std::move(authorization), std::move(outcome)));
  }

  static pipeline::PipelineResult result(intent::Route route) {
    pipeline::PipelineResult r;
    r.route = route;
    // is_local has to agree with the route, since the log line prints both. The intent is fixed to
    // Shell, hence "Intent: SHELL" in the expected lines whatever the route.
    r.is_local = route == intent::Route::LocalOnly;
    r.classification.intent = intent::IntentCategory::Shell;
    return r;
  }

  FakeOpenAi upstream_;
  FakeOpenAi local_;
  testing_support::Runtime rt_;
  // Declared after rt_ so that it is destroyed before the runtime whose executor it was built
  // with.
  SharedState state_;
};

TEST_F(ByRoute, PipelineFailureForwardsTheRequestUnchangedWithoutEcho) {
  upstream_.push(FakeReply::completion("ok", 2, 1, "gpt-test").with_header("x-request-id", "req-5"));
  // A text long enough to be cut on the normal remote route, so that an unchanged body shows the
  // shortening was skipped.
  const std::string body = chat_body("gpt-test", {long_design_text("\\n")});
  log::Capture cap("quellmir::server=info");
  auto outcome = answer(body, std::unexpected(error::ProxyError::intent("boom")), "Bearer k");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome->status, 200u);
  // The complete list of headers: the upstream's id req-5 must not appear, unlike on the routes
  // that follow a pipeline result.
  EXPECT_EQ(outcome->headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"content-type", "application/json"}}));
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, body) << "not compressed";
  EXPECT_EQ(requests[0].header("authorization"), "Bearer k");
  // The single line also shows that no intent or route is logged when there is no result to take
  // them from.
  EXPECT_EQ(cap.messages("quellmir::server"),
            std::vector<std::string>{"Pipeline error: Intent classification error: boom"});
  EXPECT_EQ(state_->stats->snapshot().remote_requests, 1u);
}

// The cache is asked before classification; a request the pipeline routes to it was
// not found there and goes upstream as on the remote routes.
TEST_F(ByRoute, CachedRouteWithoutAnEntryGoesUpstream) {
  upstream_.push(FakeReply::completion("fresh", 2, 1, "gpt-test"));
  log::Capture cap("quellmir::server=info");
  auto outcome = answer(chat_body("gpt-test", {"x"}), result(intent::Route::Cached));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 200u);
  EXPECT_NE(outcome->body.find("fresh"), std::string::npos) << outcome->body;
  EXPECT_EQ(upstream_.request_count(), 1u);
  EXPECT_EQ(state_->stats->snapshot().remote_requests, 1u);
  EXPECT_EQ(cap.messages("quellmir::server"),
            std::vector<std::string>{"Intent: SHELL, Route: cached, Local: false"});
}

TEST_F(ByRoute, SuggestedCommandsAreCountedInTheLogOnly) {
  // One reply is enough, since no classification call comes first. Through the whole proxy the
  // first reply would go to the classifier.
  local_.push(FakeReply::completion("listed", 3, 1, "local-test-model"));
  auto r = result(intent::Route::LocalOnly);
  r.local_commands = {{"ls", {"-la", "src"}}, {"find", {".", "-type", "f"}}};
  log::Capture cap("quellmir::server=info");
  auto outcome = answer(chat_body("gpt-test", {"list src files"}), r);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 200u);
  EXPECT_EQ(outcome->body, testing_support::completion_json("listed", 3, 1, "local-test-model"));
  const auto lines = cap.messages("quellmir::server");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Intent: SHELL, Route: local_only, Local: true");
  EXPECT_EQ(lines[1], "Pre-executing 2 local commands");
  EXPECT_TRUE(lines[2].starts_with("Local LLM complete (model=local-test-model elapsed=")) << lines[2];
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_EQ(state_->stats->snapshot().local_requests, 1u);
  // This 3 is the estimate from the text, 14 / 4 rounded down, and not the 3 prompt tokens that
  // the fake answer reports.
  EXPECT_EQ(state_->stats->snapshot().local_input_tokens_estimated, 3u);
}

// ---- local answers the local model cannot give ------------------------------------------

struct LocalFailureCase {
  const char* name;
  enum class Kind { Refused, TimesOut, ErrorStatus, NotJson } kind;
  const char* reason;  // the end of the WARN line
};

class LocalAnswerFallback : public ::testing::TestWithParam<LocalFailureCase> {};

TEST_P(LocalAnswerFallback, GoesUpstreamCompressedWithTheRequestIdEcho) {
  const auto& c = GetParam();
  FakeOpenAi upstream;
  FakeOpenAi local;
  RefusingPort refusing;
  using Kind = LocalFailureCase::Kind;
  // The pushed reply is the answer itself, as answer_by_route starts after classification. In the
  // Refused case nothing is pushed and the address of the refusing port is configured instead.
  if (c.kind == Kind::TimesOut) local.push(FakeReply{.kind = FakeReply::Kind::Hang});
  if (c.kind == Kind::ErrorStatus) local.push(FakeReply::text(500, "model crashed"));
  if (c.kind == Kind::NotJson) local.push(FakeReply::text(200, "<html>busy</html>", "text/html"));
  upstream.push(FakeReply::completion("from upstream", 6, 2, "gpt-test").with_header("x-request-id", "req-7"));
  config::Config cfg = test_config(
      upstream.url("/v1"), c.kind == Kind::Refused ? refusing.url("/v1/chat/completions")
                                                   : local.url("/v1/chat/completions"));
  cfg.server.upstream_timeout_secs = 1;
  testing_support::Runtime rt;
  auto server = ProxyServer::create(http::Executors(rt.executor()), cfg);
  ASSERT_TRUE(server.has_value());
  const SharedState state = std::make_shared<const AppState>(server->build_state());

  const std::string body = chat_body("gpt-test", {long_design_text("\\n")}, R"(,"seed":7)");
  auto request = types::read_request(body);
  ASSERT_TRUE(request.has_value());
  // The result carries no processed messages, so the shortened log expected upstream has to be
  // made from the request during the fallback.
  pipeline::PipelineResult r;
  r.route = intent::Route::LocalOnly;
  r.is_local = true;
  log::Capture cap("quellmir::server=info");
  auto outcome = rt.run(answer_by_route(state, std::move(*request), "Bearer k", std::move(r)));

  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome->status, 200u);
  EXPECT_EQ(outcome->body, testing_support::completion_json("from upstream", 6, 2, "gpt-test"));
  EXPECT_EQ(outcome->headers.back(), (std::pair<std::string, std::string>{"x-quellmir-request-id", "req-7"}));
  const auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 1u);
  auto expected = types::read_request(body);
  ASSERT_TRUE(expected.has_value());
  expected->messages[0] = types::text_message(types::Role::User, truncated_design_text());
  // Compared as text with the proxy's own writer, so member order and the extra seed count too,
  // not just equal values.
  EXPECT_EQ(sent[0].body, types::write_request(*expected));
  EXPECT_EQ(sent[0].header("authorization"), "Bearer k");
  const ProxyStats s = state->stats->snapshot();
  // A fallback counts on both routes: the attempt as a local request and the answer as a remote
  // one. llm_requests stays at zero because the local model gave no usable answer, even where it
  // did reply.
  EXPECT_EQ(s.local_requests, 1u);
  EXPECT_EQ(s.remote_requests, 1u);
  EXPECT_EQ(s.llm_requests, 0u);
  const auto lines = cap.messages("quellmir::server");
  // The route line comes first, then the warning with the reason of the case. A successful
  // upstream answer adds no line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("Local answer failed after ")) << lines[1];
  EXPECT_NE(lines[1].find(c.reason), std::string::npos) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LocalAnswerFallback,
    ::testing::Values(
        LocalFailureCase{"Refused", LocalFailureCase::Kind::Refused, "(connect=true timeout=false)"},
        LocalFailureCase{"TimesOut", LocalFailureCase::Kind::TimesOut, "(connect=false timeout=true)"},
        LocalFailureCase{"ErrorStatus", LocalFailureCase::Kind::ErrorStatus, "it answered 500 Internal Server Error"},
        LocalFailureCase{"NotJson", LocalFailureCase::Kind::NotJson, "its answer is not JSON"}),
    testing_support::CaseName{});

TEST_F(ByRoute, LocalThenRemoteSendsThePipelineMessages) {
  upstream_.push(FakeReply::completion("ok", 1, 1, "gpt-test").with_header("x-request-id", "r"));
  auto r = result(intent::Route::LocalThenRemote);
  // The text differs from the client's "original", so the body seen upstream tells which of the
  // two was sent.
  r.messages = {types::text_message(types::Role::User, "processed")};
  auto outcome = answer(chat_body("gpt-test", {"original"}, R"(,"top_p":0.25)"), r);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->headers.back(), (std::pair<std::string, std::string>{"x-quellmir-request-id", "r"}));
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The pipeline's messages take the place of the client's, and the other members, here model and
  // top_p, stay as the client sent them.
  EXPECT_EQ(requests[0].body, chat_body("gpt-test", {"processed"}, R"(,"top_p":0.25)"));
}

}  // namespace
}  // namespace quellmir::server
