// The chat handler with the real server, a fake upstream and a fake local model: intake
// refusals, the choice of path, the request headers, the direct forwards and what they count.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/proxy_harness.hpp"
#include "support/case_name.hpp"

namespace quellmir::server {
namespace {

using namespace std::chrono_literals;
using testing::ProxyHarness;
using testing::RefusingPort;
using testing::chat_body;
using testing::test_config;
using testing_support::FakeOpenAi;
using FakeReply = testing_support::Reply;

// Sends requests through a real proxy and checks the answer to the client, what each fake
// received, the statistics and the log lines. The Chat fixture starts the proxy in SetUp from a
// virtual make_config(), so derived fixtures change only the addresses. Three tables cover intake
// refusals, the bypass header and authorization; single tests follow the bypass, local and
// streaming paths. The model name picks upstream or local model, unless the bypass header sends
// the request upstream anyway.
const std::string kRemoteBody = chat_body("gpt-test", {"design a cache"});
// Differs from kRemoteBody only in the model name, so a different route can come from nothing
// else.
const std::string kLocalBody = chat_body("local-test-model", {"design a cache"});

// The local model answers 503 unless a test queues something else, so a pipeline that asks
// it to classify falls back to the keyword classifier.
class Chat : public ::testing::Test {
 protected:
  Chat() : local_(FakeReply::text(503, "down")) {}
  // Called here and not in the constructor, because only by now do the derived fixture's override
  // and members exist.
  void SetUp() override { proxy_.emplace(make_config()); }

  virtual config::Config make_config() {
    return test_config(upstream_.url("/v1"), local_.url("/v1/chat/completions"));
  }

  static std::vector<std::string> server_lines(const log::Capture& cap) {
    return cap.messages("quellmir::server");
  }

  FakeOpenAi upstream_;
  FakeOpenAi local_;
  // Declared after the two fakes, so it stops before they are destroyed.
  std::optional<ProxyHarness> proxy_;
};

// ---- intake ------------------------------------------------------------------------------

struct IntakeCase {
  const char* name;
  std::string_view content_type;  // empty: no header
  std::string body;
  unsigned status;
  // The whole body, compared exactly, including the position in parse errors.
  std::string answer;
};

class Intake : public Chat, public ::testing::WithParamInterface<IntakeCase> {};

// Sends one refused body and checks that it leaves no trace: no count, no log line, no upstream
// call.
TEST_P(Intake, RefusesInPlainTextWithoutCountingOrLogging) {
  const auto& c = GetParam();
  // Captures down to trace, so a line at any level would make the test fail.
  log::Capture cap("quellmir::server=trace");
  std::string headers;
  // An empty content type means the header is left out altogether, not sent without a value.
  if (!c.content_type.empty()) headers = "content-type: " + std::string(c.content_type) + "\r\n";
  const auto reply =
      proxy_->exchange(http::testing::post_text("/v1/chat/completions", c.body, headers));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->body, c.answer);
  EXPECT_EQ(proxy_->requests_processed(), 0u);
  EXPECT_TRUE(server_lines(cap).empty());
  EXPECT_EQ(upstream_.request_count(), 0u);
}

// A missing or wrong content type gives 415, text that is not JSON gives 400, and JSON of the
// wrong shape gives 422. A charset parameter and a `+json` suffix pass the type check, as those
// rows get as far as the body. Positions count from 1: in `{"model":1` the wrong value is the
// tenth character, hence column 10.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Intake,
    ::testing::ValuesIn(std::vector<IntakeCase>{
        {"NoContentType", "", kRemoteBody, 415,
         "Expected request with `Content-Type: application/json`"},
        {"TextPlain", "text/plain", kRemoteBody, 415,
         "Expected request with `Content-Type: application/json`"},
        {"NotJson", "application/json", "{", 400,
         "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 2"},
        {"EmptyBody", "application/json; charset=utf-8", "", 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 1"},
        {"MissingMessages", "application/json", R"({"model":"m"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `messages` at "
         "line 1 column 1"},
        {"WrongType", "application/vnd.api+json", R"({"model":1,"messages":[]})", 422,
         "Failed to deserialize the JSON body into the target type: model: invalid type: integer "
         "`1`, expected a string at line 1 column 10"},
    }),
    testing_support::CaseName());

// ---- the bypass header -------------------------------------------------------------------

struct BypassCase {
  const char* name;
  // No value sends no header, while an empty string sends the header with an empty value; neither
  // bypasses.
  std::optional<std::string_view> header;
  bool bypass;
};

class BypassHeader : public Chat, public ::testing::WithParamInterface<BypassCase> {};

// Both paths end at the upstream with status 200, so the counters and the log tell them apart.
TEST_P(BypassHeader, OnlyTrueIgnoringCaseBypasses) {
  const auto& c = GetParam();
  log::Capture cap("quellmir::server=info");
  std::string headers;
  if (c.header) headers = "x-quellmir-bypass: " + std::string(*c.header) + "\r\n";
  const auto reply = proxy_->chat(kRemoteBody, headers);
  EXPECT_EQ(reply.status, 200u);
  ASSERT_EQ(upstream_.request_count(), 1u);
  const auto stats = proxy_->stats();
  // Exactly one of the two counters moves for a request, so a bypassed one is not counted as
  // remote too.
  EXPECT_EQ(stats.bypass_requests, c.bypass ? 1u : 0u);
  EXPECT_EQ(stats.remote_requests, c.bypass ? 0u : 1u);
  const auto lines = server_lines(cap);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), std::string("Chat completion request: model=gpt-test, messages=1, "
                                       "stream=false, bypass=") +
                               (c.bypass ? "true" : "false"));
  // The bypass forward logs nothing on success; the pipeline path logs its route.
  EXPECT_EQ(lines.size(), c.bypass ? 1u : 2u);
}

// Letter case is ignored, but other common ways of saying yes, such as `1` and `yes`, leave the
// request on the normal path.
INSTANTIATE_TEST_SUITE_P(Values, BypassHeader,
                         ::testing::ValuesIn(std::vector<BypassCase>{
                             {"Absent", std::nullopt, false},
                             {"UpperCase", "TRUE", true},
                             {"Capitalised", "True", true},
                             {"One", "1", false},
                             {"Yes", "yes", false},
                             {"Empty", "", false},
                         }),
                         testing_support::CaseName());

// The bypass is decided ahead of the model name: this body would otherwise go to the local model.
TEST_F(Chat, LocalModelNameWithBypassGoesUpstream) {
  const auto reply = proxy_->chat(kLocalBody, "x-quellmir-bypass: true\r\n");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(upstream_.request_count(), 1u);
  EXPECT_EQ(local_.request_count(), 0u);
  EXPECT_EQ(proxy_->stats().bypass_requests, 1u);
}

// A bypassed request that is not streamed reaches the upstream as the client's own bytes
// (spacing, member order, escapes, members the proxy does not know); a streamed one is
// written anew, as every other path's is.
TEST_F(Chat, BypassSendsTheClientsBytesUnlessStreamed) {
  const std::string body =
      "{ \"messages\" : [ {\"content\":\"caf\\u00e9 \\/ x\", \"role\":\"user\"} ],\n"
      "  \"temperature\": 0.50, \"x_vendor_hint\": {\"a\": [1, 2]}, \"model\": \"gpt-test\" }";
  ASSERT_EQ(proxy_->chat(body, "x-quellmir-bypass: true\r\n").status, 200u);
  ASSERT_EQ(upstream_.request_count(), 1u);
  EXPECT_EQ(upstream_.requests()[0].body, body);

  upstream_.push(FakeReply::sse({R"({"choices":[]})", "[DONE]"}));
  // Cuts off the closing brace and adds `stream` as a last member, which leaves the rest of the
  // text as it was.
  const std::string streamed = body.substr(0, body.size() - 1) + ", \"stream\": true }";
  ASSERT_EQ(proxy_->chat(streamed, "x-quellmir-bypass: true\r\n").status, 200u);
  ASSERT_EQ(upstream_.request_count(), 2u);
  const std::string sent = upstream_.requests()[1].body;
  EXPECT_NE(sent, streamed);
  // The client wrote a space after the colon of `"model"`, so finding the form without one shows
  // that the body was written anew.
  EXPECT_NE(sent.find(R"("model":"gpt-test")"), std::string::npos) << sent;
}

// ---- authorization -----------------------------------------------------------------------

struct AuthCase {
  const char* name;
  std::string headers;                 // sent by the client
  // No value means the upstream must not see the header at all; an empty string means it arrives
  // without a value.
  std::optional<std::string> forwarded;  // what the upstream gets
};

class Authorization : public Chat, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(Authorization, ForwardedToTheUpstreamWhenVisibleAscii) {
  const auto& c = GetParam();
  const auto reply = proxy_->chat(kRemoteBody, c.headers);
  EXPECT_EQ(reply.status, 200u);
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  // Compares optionals, so a missing header and an empty one are different results.
  EXPECT_EQ(requests[0].header("authorization"), c.forwarded);
  EXPECT_EQ(proxy_->requests_processed(), 1u);
}

// A value with bytes outside ASCII is dropped, and the request still succeeds without it. Of two
// headers, the first is forwarded. An empty value is passed on as empty.
INSTANTIATE_TEST_SUITE_P(
    Headers, Authorization,
    ::testing::ValuesIn(std::vector<AuthCase>{
        {"BypassBearer", "x-quellmir-bypass: true\r\nauthorization: Bearer sk-1\r\n", "Bearer sk-1"},
        {"BypassEmpty", "x-quellmir-bypass: true\r\nauthorization:\r\n", ""},
        {"BypassNonAscii", "x-quellmir-bypass: true\r\nauthorization: Bearer caf\xc3\xa9\r\n",
         std::nullopt},
        {"BypassAbsent", "x-quellmir-bypass: true\r\n", std::nullopt},
        {"PipelineBearer", "authorization: Bearer sk-2\r\n", "Bearer sk-2"},
        {"PipelineFirstOfTwo", "authorization: Bearer a\r\nauthorization: Bearer b\r\n", "Bearer a"},
        {"PipelineNonAscii", "authorization: Bearer caf\xc3\xa9\r\n", std::nullopt},
    }),
    testing_support::CaseName());

// ---- the local model forward ------------------------------------------------------------

TEST_F(Chat, LocalModelGetsTheRequestWithoutAuthorizationAndIsCounted) {
  // The 7 and 3 are the token counts that have to turn up in the statistics below.
  local_.push(FakeReply::completion("local says hi", 7, 3, "local-test-model"));
  log::Capture cap("quellmir::server=info");
  // The client's credential is sent on purpose, to show that it is not handed to the local model.
  const auto reply = proxy_->chat(kLocalBody, "authorization: Bearer secret\r\n");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, testing_support::completion_json("local says hi", 7, 3, "local-test-model"));

  const auto requests = local_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[0].body, kLocalBody);
  EXPECT_EQ(upstream_.request_count(), 0u);

  // The complete statistics are compared, so a change in any other counter, such as the remote
  // ones, fails the test too.
  ProxyStats want;
  want.llm_requests = 1;
  want.llm_input_tokens = 7;
  want.llm_output_tokens = 3;
  want.per_model["local-test-model"] = ModelStats{.requests = 1, .input_tokens = 7, .output_tokens = 3};
  EXPECT_EQ(proxy_->stats(), want);
  const auto lines = server_lines(cap);
  // One line announces the request and one reports the finished call.
  ASSERT_EQ(lines.size(), 2u);
  // `elapsed=0.` also requires the call to have taken less than a second.
  EXPECT_TRUE(lines[1].starts_with("Local LLM complete (model=local-test-model elapsed=0."))
      << lines[1];
}

TEST_F(Chat, LocalModelAnswerThatIsNotJsonIsRelayedUncounted) {
  // Without JSON there is no usage to read, and then not even the request is added to the model
  // statistics; only the number of processed requests goes up.
  local_.push(FakeReply::text(200, "plain words", "text/plain"));
  log::Capture cap("quellmir::server=info");
  const auto reply = proxy_->chat(kLocalBody);
  EXPECT_EQ(reply.status, 200u);
  // The local model said `text/plain`, but this path labels its answer as JSON whatever the body
  // is.
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, "plain words");
  EXPECT_EQ(proxy_->stats(), ProxyStats{});
  EXPECT_EQ(proxy_->requests_processed(), 1u);
  EXPECT_TRUE(cap.wait_for("Local LLM complete (model=local-test-model", 1s));
}

class ChatLocalRefused : public Chat {
 protected:
  // Points the local model at a port that refuses connections and keeps the upstream reachable, so
  // a request sent on to the upstream instead would not end in this error.
  config::Config make_config() override {
    return test_config(upstream_.url("/v1"), refusing_.url("/v1/chat/completions"));
  }
  RefusingPort refusing_;
};

TEST_F(ChatLocalRefused, IsAnUpstreamErrorWithAConnectLine) {
  log::Capture cap("quellmir::server=info");
  const auto reply = proxy_->chat(kLocalBody);
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // Only the start of the message is fixed; the cause after it comes from the failed connection.
  EXPECT_TRUE(reply.body.starts_with(
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call local LLM: )"))
      << reply.body;
  const auto lines = server_lines(cap);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("Local LLM failed (model=local-test-model elapsed=")) << lines[1];
  // The line separates a failure to connect from a timeout, and a refused port has to be reported
  // as the former.
  EXPECT_NE(lines[1].find("s connect=true timeout=false): "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" \u2192 "), std::string::npos) << "the chain shows the causes";
  // A call that never reached the model adds nothing to the statistics.
  EXPECT_EQ(proxy_->stats(), ProxyStats{});
}

// ---- answers with error statuses, and the counters -------------------------------------

TEST_F(Chat, BypassRelaysAnErrorStatusAndCountsIt) {
  const std::string error_body = R"({"error":{"message":"bad key","type":"invalid_request_error"}})";
  // The upstream's own request id is there so that the check below can show it is not echoed on
  // this path.
  upstream_.push(FakeReply::json(error_body, 401).with_header("x-request-id", "req-7"));
  const auto reply = proxy_->chat(kRemoteBody, "x-quellmir-bypass: true\r\n");
  EXPECT_EQ(reply.status, 401u);
  EXPECT_EQ(reply.body, error_body);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("x-quellmir-request-id"), std::nullopt) << "no echo on bypass";
  // An error answer still counts as a bypass request and as a request for its model. It carries no
  // usage, so the token counts stay at zero.
  ProxyStats want;
  want.bypass_requests = 1;
  want.per_model["gpt-test"] = ModelStats{.requests = 1};
  EXPECT_EQ(proxy_->stats(), want);
}

// Compares the whole /stats text, so member names, their alphabetical order and the spacing are
// all fixed by this test; a new counter has to be added here. The two addresses are inserted
// because they come from the running fakes. The 10 input and 5 output tokens appear under `remote`
// and `per_model` with a total of 15, while `requests` under `remote` stays 0 because the call
// counts as `bypass_requests`.
TEST_F(Chat, StatsAfterOneBypassAnswerAreExact) {
  upstream_.push(FakeReply::completion("ok", 10, 5, "gpt-test"));
  ASSERT_EQ(proxy_->chat(kRemoteBody, "x-quellmir-bypass: true\r\n").status, 200u);
  const auto stats = proxy_->get("/stats");
  EXPECT_EQ(stats.body,
            R"({"image_pipeline_enabled":true,)"
            R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
            R"("local":{"input_tokens_estimated":0,"requests":0},)"
            R"("local_llm":")" + local_.url("/v1/chat/completions") + R"(",)"
            R"("per_model":{"gpt-test":{"input_tokens":10,"output_tokens":5,"requests":1,"stream_requests":0,"total_tokens":15}},)"
            R"("remote":{"bypass_requests":1,"input_tokens":10,"output_tokens":5,"requests":0,"stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":10,"total_output_tokens":5,"total_tokens":15},)"
            R"("requests_processed":1,"tool_execution_enabled":true,)"
            R"("upstream":")" + upstream_.url("/v1") + R"("})");
}

TEST_F(Chat, StreamingRequestForTheLocalModelGoesToTheRelay) {
  log::Capture cap("quellmir::server=info");
  // The local model still gives its default 503 here, so the test checks the path taken and not
  // the answer.
  const auto reply = proxy_->chat(chat_body("local-test-model", {"hi"}, R"(,"stream":true)"));
  EXPECT_EQ(proxy_->requests_processed(), 1u);
  EXPECT_EQ(proxy_->stats().llm_requests, 0u) << "not the non-streaming local forward";
  EXPECT_EQ(server_lines(cap).front(),
            "Chat completion request: model=local-test-model, messages=1, stream=true, bypass=false");
  // Whatever reached the local model was the streamed form of the request.
  for (const auto& r : local_.requests()) {
    EXPECT_NE(r.body.find(R"("stream":true)"), std::string::npos) << r.body;
  }
  // A local model that fails on a stream does not make the request go upstream instead.
  EXPECT_EQ(upstream_.request_count(), 0u);
}

// Uses the fixture's upstream with a slash added to the end of its base address.
class ChatSlashedUpstream : public Chat {
 protected:
  config::Config make_config() override {
    return test_config(upstream_.url("/v1/"), local_.url("/v1/chat/completions"));
  }
};

TEST_F(ChatSlashedUpstream, TrailingSlashIsKept) {
  ASSERT_EQ(proxy_->chat(kRemoteBody, "x-quellmir-bypass: true\r\n").status, 200u);
  ASSERT_EQ(upstream_.request_count(), 1u);
  // The path is appended to the base as configured: `/v1/` followed by `/chat/completions` gives
  // two slashes in a row.
  EXPECT_EQ(upstream_.requests()[0].target, "/v1//chat/completions");
}

}  // namespace
}  // namespace quellmir::server
