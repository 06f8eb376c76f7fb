// The local model client against the fake server: the exact request, the parsed
// answer and each failure with its error and log line.

#include "llm/llm_client.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/case_name.hpp"
#include "support/fake_openai.hpp"
#include "support/runtime.hpp"
#include "types/json.hpp"

namespace quellmir::llm {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeOpenAi;
using testing_support::Reply;
using testing_support::Runtime;
using types::ChatMessage;
using types::Role;
using types::text_message;

using ChatResult = std::expected<types::ChatCompletionResponse, error::ProxyError>;

// Sets only the endpoint and the time limit. Everything else keeps its default, so the model name
// and sampling values in the expected bodies are the defaults of LlmConfig, and changing one there
// means changing the bodies here.
config::LlmConfig config_for(std::string endpoint, std::uint64_t timeout_secs = 5) {
  config::LlmConfig c;
  c.endpoint = std::move(endpoint);
  c.timeout_secs = timeout_secs;
  return c;
}

// Turns a failed create into an exception, which GoogleTest reports as a failure of the running
// test. The tests can then use the client without checking it first.
LlmClient make(Runtime& rt, const config::LlmConfig& c) {
  auto client = LlmClient::create(http::Executors(rt.executor()), c);
  if (!client) throw std::runtime_error(client.error().display());
  return *client;
}

// Runs one chat call to its end on the test's runtime. The 20 second bound is well above the 5
// seconds config_for gives the client, so the client's own limit is the one that should end a
// stuck call.
ChatResult ask(Runtime& rt, const LlmClient& client, std::vector<ChatMessage> messages = {text_message(Role::User, "hi")},
               std::optional<std::vector<types::Tool>> tools = std::nullopt,
               std::optional<std::string> system = std::nullopt, CallOptions options = {}) {
  return rt.run(client.chat(std::move(messages), std::move(tools), std::move(system), options), 20s);
}

// Compares the target exactly, because a filter such as quellmir::llm=trace also admits targets
// below it. The records are copied out, so the result does not depend on the capture.
std::vector<log::Record> llm_records(const log::Capture& cap) {
  std::vector<log::Record> out;
  for (auto& r : cap.records())
    if (r.target == "quellmir::llm") out.push_back(r);
  return out;
}

// One call and the request it must produce. The body is compared as a string, not as parsed JSON,
// so key order, number format and left-out fields are all part of the expectation.
struct RequestCase {
  const char* name;
  std::vector<ChatMessage> messages;
  bool with_tools;
  std::optional<std::string> system;
  std::string body;
  // Has an initializer so that rows without special options can end at the body.
  CallOptions options = {};
};

// The parameters are held as raw JSON text and must appear in the request as written, as a nested
// object and not as a quoted string.
std::vector<types::Tool> one_tool() {
  types::Tool t;
  t.type = "function";
  t.function = types::ToolFunction{.name = "read_file",
                                   .description = "Reads a file",
                                   .parameters = types::RawJson{R"({"type":"object"})"}};
  return {t};
}

// The system text becomes the first message, with the role system; without it the messages go out
// unchanged. tools, max_tokens and response_format are absent unless asked for, not sent as null.
// Their places are fixed too: max_tokens stands before stream, tools after it, and response_format
// comes last, behind top_k and repeat_penalty.
std::vector<RequestCase> request_cases() {
  return {
      {"ClassificationWithSystemText",
       {text_message(Role::User, "Classify: fix the typo")},
       false,
       "You are a JSON-only response bot.",
       R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"system","content":"You are a JSON-only response bot."},)"
       R"({"role":"user","content":"Classify: fix the typo"}],"temperature":0.1,"top_p":0.9,"stream":false,)"
       R"("top_k":40,"repeat_penalty":1.1})"},
      {"NoSystemTextSendsMessagesAsGiven",
       {text_message(Role::User, "a"), text_message(Role::Assistant, "b"), text_message(Role::User, "c")},
       false,
       std::nullopt,
       R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"a"},)"
       R"({"role":"assistant","content":"b"},{"role":"user","content":"c"}],"temperature":0.1,"top_p":0.9,"stream":false,)"
       R"("top_k":40,"repeat_penalty":1.1})"},
      {"ToolsOnlyWhenGiven",
       {text_message(Role::User, "q")},
       true,
       std::nullopt,
       R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"q"}],"temperature":0.1,"top_p":0.9,)"
       R"("stream":false,"tools":[{"type":"function","function":{"name":"read_file","description":"Reads a file",)"
       R"("parameters":{"type":"object"}}}],"top_k":40,"repeat_penalty":1.1})"},
      // A short verdict as a JSON object; the sampling settings go with every call.
      {"AnswerLimitAndJsonObjectWhenAsked",
       {text_message(Role::User, "q")},
       false,
       std::nullopt,
       R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"q"}],"temperature":0.1,"top_p":0.9,)"
       R"("max_tokens":200,"stream":false,"top_k":40,"repeat_penalty":1.1,"response_format":{"type":"json_object"}})",
       CallOptions{.max_tokens = 200, .json_object = true}},
  };
}

class LlmRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(LlmRequest, SendsTheExactRequestAndReturnsTheAnswer) {
  Runtime rt;
  FakeOpenAi fake;
  // Queued before the call, so the fake has its answer ready. The 31 and 12 must come back as the
  // prompt and completion token counts.
  fake.push(Reply::completion(R"({"intent": "SIMPLE_CODE", "confidence": 0.9})", 31, 12));
  config::LlmConfig cfg = config_for(fake.url("/v1/chat/completions"));
  cfg.max_context = 1234;  // held, never sent
  LlmClient client = make(rt, cfg);
  // Opened after the client exists, so only what the call itself logs is counted.
  log::Capture cap("quellmir::llm=trace");

  const auto& c = GetParam();
  auto result =
      ask(rt, client, c.messages, c.with_tools ? std::optional(one_tool()) : std::nullopt, c.system, c.options);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(result->choices.size(), 1u);
  EXPECT_EQ(types::content_text(result->choices[0].message.content), R"({"intent": "SIMPLE_CODE", "confidence": 0.9})");
  EXPECT_EQ(result->usage.prompt_tokens, 31u);
  EXPECT_EQ(result->usage.completion_tokens, 12u);

  auto seen = fake.requests();
  // Exactly one request: the client may not probe the server or repeat a call that succeeded.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // nullopt means the header is absent; an empty authorization header would fail here.
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[0].body, c.body);
  // A successful call must stay silent even at trace level.
  EXPECT_TRUE(llm_records(cap).empty());
}

INSTANTIATE_TEST_SUITE_P(Shapes, LlmRequest, ::testing::ValuesIn(request_cases()), testing_support::CaseName{});

// An empty choices list is a valid answer and not an error, so a caller has to check the list
// before taking choices[0].
TEST(LlmClient, AnswerWithoutChoicesIsReturnedUnchanged) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(Reply::json(R"({"id":"x","object":"chat.completion","created":7,"model":"m","choices":[],)"
                        R"("usage":{"prompt_tokens":3,"completion_tokens":0,"total_tokens":3}})"));
  LlmClient client = make(rt, config_for(fake.url()));
  auto result = ask(rt, client);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->id, "x");
  EXPECT_EQ(result->created, 7u);
  EXPECT_TRUE(result->choices.empty());
  EXPECT_EQ(result->usage.total_tokens, 3u);
}

// Port 1 on the loopback address is expected to refuse the connection. The error and the log line
// carry the same detail and differ only in their prefix, "HTTP request error: " against "LLM
// request error: ".
TEST(LlmClient, NothingListeningIsARequestError) {
  Runtime rt;
  LlmClient client = make(rt, config_for("http://127.0.0.1:1/v1/chat/completions"));
  log::Capture cap("quellmir::llm=trace");
  auto result = ask(rt, client);
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind(), error::ProxyError::Kind::Http);
  EXPECT_TRUE(result.error().http()->is_connect);
  EXPECT_EQ(result.error().display(),
            "HTTP request error: error sending request for url (http://127.0.0.1:1/v1/chat/completions)");
  auto records = llm_records(cap);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message,
            "LLM request error: error sending request for url (http://127.0.0.1:1/v1/chat/completions)");
}

TEST(LlmClient, InvalidEndpointFailsAtOnceAsARequestError) {
  Runtime rt;
  LlmClient client = make(rt, config_for("localhost:8081/v1/chat/completions"));
  log::Capture cap("quellmir::llm=trace");
  auto result = ask(rt, client);
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind(), error::ProxyError::Kind::Http);
  EXPECT_TRUE(result.error().http()->is_builder);
  auto records = llm_records(cap);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "LLM request error: " + result.error().http()->display());
}

// The fake accepts the request and never answers, with the limit set to 1 second. Both accepted
// outcomes need exactly one error record that matches the error returned. The last check waits up
// to 5 seconds for the fake to see the connection closed, so a timed-out call may not leave its
// transfer running.
TEST(LlmClient, SilentEndpointEndsAfterTheConfiguredSeconds) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(Reply::hang());
  LlmClient client = make(rt, config_for(fake.url(), 1));
  log::Capture cap("quellmir::llm=trace");
  auto result = ask(rt, client);
  ASSERT_FALSE(result.has_value());
  auto records = llm_records(cap);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  // The wait bound and the client's own limit are both one second; either may win.
  if (result.error().kind() == error::ProxyError::Kind::Timeout) {
    EXPECT_EQ(result.error().display(), "Timeout error: LLM request timed out after 1s");
    EXPECT_EQ(records[0].message, "LLM request timeout after 1s");
  } else {
    ASSERT_EQ(result.error().kind(), error::ProxyError::Kind::Http);
    EXPECT_TRUE(result.error().http()->is_timeout);
    EXPECT_EQ(records[0].message, "LLM request error: " + result.error().http()->display());
  }
  // Either way the transfer is gone.
  EXPECT_TRUE(fake.wait_for_peer_closed(1, 5s));
}

// The two texts hold the same status and body but are joined differently: " - " before the body in
// the log, ": " in the error. Both are compared whole.
struct StatusCase {
  const char* name;
  Reply reply;
  std::string log_line;
  std::string error_text;
};

// For the long body the marker, an ellipsis of 3 bytes in UTF-8 plus " (100000 bytes)" with 15,
// takes 18 bytes, so 1792 - 18 = 1774 characters of the body remain. The oversized body is 4 << 20
// = 4194304 bytes, four times the limit of 1048576, and is replaced by a note. An empty body
// leaves the separator and its trailing space in place. The Latin-1 byte E9 must arrive as the
// UTF-8 pair C3 A9.
std::vector<StatusCase> status_cases() {
  return {
      {"ModelNotLoaded", Reply::text(500, "model not loaded"),
       "LLM request failed: 500 Internal Server Error - model not loaded",
       "LLM inference error: Request failed with status 500 Internal Server Error: model not loaded"},
      {"JsonErrorBody", Reply::json(R"({"error":"no slot"})", 503),
       R"(LLM request failed: 503 Service Unavailable - {"error":"no slot"})",
       R"(LLM inference error: Request failed with status 503 Service Unavailable: {"error":"no slot"})"},
      // The body is read in the charset its content type names.
      {"LatinOneBody", Reply::text(404, "caf\xE9", "text/plain; charset=ISO-8859-1"),
       "LLM request failed: 404 Not Found - caf\xC3\xA9",
       "LLM inference error: Request failed with status 404 Not Found: caf\xC3\xA9"},
      {"EmptyBody", Reply::text(429, ""), "LLM request failed: 429 Too Many Requests - ",
       "LLM inference error: Request failed with status 429 Too Many Requests: "},
      // A long body is cut for the log (1,792 bytes with the marker); one over the
      // classification limit is not read at all.
      {"LongBody", Reply::text(500, std::string(100'000, 'x')),
       "LLM request failed: 500 Internal Server Error - " + std::string(1792 - 18, 'x') +
           "\u2026 (100000 bytes)",
       "LLM inference error: Request failed with status 500 Internal Server Error: " +
           std::string(1792 - 18, 'x') + "\u2026 (100000 bytes)"},
      {"BodyOverTheLimit", Reply::text(500, std::string(4 << 20, 'x')),
       "LLM request failed: 500 Internal Server Error - answer larger than 1048576 bytes",
       "LLM inference error: Request failed with status 500 Internal Server Error: answer larger "
       "than 1048576 bytes"},
  };
}

class LlmStatus : public ::testing::TestWithParam<StatusCase> {};

// An error status is of kind Llm and not Http, because the exchange itself worked and the server
// gave the answer. Kind Http is left to calls that got no usable response, such as a refused
// connection.
TEST_P(LlmStatus, ErrorStatusIsAnLlmErrorWithTheBody) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(GetParam().reply);
  LlmClient client = make(rt, config_for(fake.url()));
  log::Capture cap("quellmir::llm=trace");
  auto result = ask(rt, client);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), error::ProxyError::Kind::Llm);
  EXPECT_EQ(result.error().display(), GetParam().error_text);
  auto records = llm_records(cap);
  // One record for each failed call; a second one would mean the failure is reported twice.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, GetParam().log_line);
}

INSTANTIATE_TEST_SUITE_P(Answers, LlmStatus, ::testing::ValuesIn(status_cases()), testing_support::CaseName{});

struct UnreadableCase {
  const char* name;
  Reply reply;
};

class LlmUnreadable : public ::testing::TestWithParam<UnreadableCase> {};

// Unlike an error status, an unusable body behind a success status is not logged by the client, so
// the returned error is the only trace of it.
TEST_P(LlmUnreadable, SuccessStatusWithAnUnusableBodyIsAParseErrorWithoutLog) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(GetParam().reply);
  LlmClient client = make(rt, config_for(fake.url()));
  log::Capture cap("quellmir::llm=trace");
  auto result = ask(rt, client);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), error::ProxyError::Kind::Llm);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The next check
  // demands that some reason follows the prefix, whose wording is left open because it differs
  // from body to body.
  EXPECT_EQ(result.error().text().rfind("Failed to parse LLM response: ", 0), 0u) << result.error().text();
  EXPECT_GT(result.error().text().size(), std::string_view("Failed to parse LLM response: ").size());
  EXPECT_TRUE(llm_records(cap).empty());
}

// Four ways to be unusable: no JSON at all, JSON with choices of the wrong type, a connection
// closed within the body, and too many bytes. The last is 2097152 spaces before "{}": leading
// blanks are legal in JSON, so its size is what sets it apart from a plain "{}".
INSTANTIATE_TEST_SUITE_P(
    Bodies, LlmUnreadable,
    ::testing::Values(UnreadableCase{"NotJson", Reply::text(200, "<html>ok</html>", "text/html")},
                      UnreadableCase{"JsonOfAnotherShape", Reply::json(R"({"choices":"none"})")},
                      UnreadableCase{"BrokenBody", Reply::close_mid_body(R"({"id":)", 400)},
                      UnreadableCase{"OverTheLimit", Reply::json(std::string(2 << 20, ' ') + "{}")}),
    testing_support::CaseName{});

// Only one reply is queued, so the second call gets what the fake answers on its own, which has to
// be a success. The count of 2 also shows that the client did not quietly repeat the call that
// failed with 500.
TEST(LlmClient, FailedCallLeavesTheClientUsable) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(Reply::text(500, "boom"));
  LlmClient client = make(rt, config_for(fake.url()));
  EXPECT_FALSE(ask(rt, client).has_value());
  auto second = ask(rt, client);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(fake.request_count(), 2u);
}

}  // namespace
}  // namespace quellmir::llm
