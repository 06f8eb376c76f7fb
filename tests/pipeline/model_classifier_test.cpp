// The model classifier against the fake local model: what the model is asked, how its
// answer becomes a verdict, and which failures come back.

#include "pipeline/model_classifier.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "intent/model_verdict.hpp"
#include "log/log.hpp"
#include "pipeline/verdict_text.hpp"
#include "support/case_name.hpp"
#include "support/fake_openai.hpp"
#include "support/runtime.hpp"
#include "text/format.hpp"
#include "types/json.hpp"

namespace quellmir::pipeline {
namespace {

using namespace std::chrono_literals;
using intent::IntentCategory;
using intent::IntentClassification;
using test_text::verdict_text;
using testing_support::FakeOpenAi;
using testing_support::Reply;
using testing_support::Runtime;
using types::ChatMessage;
using types::Role;
using types::text_message;

using Verdict = std::expected<IntentClassification, error::ProxyError>;

// Throws on failure instead of asserting, because the fatal gtest macros need a void function;
// gtest reports the exception as a failure of the running test. The two-second timeout is well
// under the 10s that classify allows, so a stalled model comes back as an error from the client.
llm::LlmClient client_for(Runtime& rt, std::string endpoint) {
  config::LlmConfig c;
  c.endpoint = std::move(endpoint);
  c.timeout_secs = 2;
  auto client = llm::LlmClient::create(http::Executors(rt.executor()), c);
  if (!client) throw std::runtime_error(client.error().display());
  return *client;
}

// Drives the coroutine to its end before returning, so message lists built in the call expression,
// such as {text_message(...)}, stay alive for as long as it reads them through the reference.
Verdict classify(Runtime& rt, const llm::LlmClient& llm, const std::vector<ChatMessage>& messages) {
  return rt.run(classify_with_model(llm, messages), 10s);
}

// A user message whose content is a list of parts with no text in it. It differs from an empty
// string as content: this one is still sent to the model, while text_message(Role::User, "") ends
// without a call.
ChatMessage image_only_message() {
  ChatMessage m;
  m.role = Role::User;
  m.content.value = std::vector<types::ContentPart>{types::ImagePart{{"https://x/shot.png", "high"}}};
  return m;
}

// The body the model must receive for a given user text: system text first, then the
// instruction and the user text in one user message.
std::string expected_body(std::string_view user_text) {
  // The result is compared byte for byte with what the fake received, so key order, spacing and
  // number format are part of the expectation. The model name is written out here because
  // client_for leaves the model at its default.
  std::string body = R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"system","content":)";
  text::append_json_string(body, "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");
  body += R"(},{"role":"user","content":)";
  // The user text is joined on before escaping, so a quote or line feed in it reaches the body as
  // \" or \n within one JSON string.
  text::append_json_string(body, std::string(intent::CLASSIFIER_PROMPT) + "\n\nUser request:\n" + std::string(user_text));
  // The sampling settings go with every call; the answer limit and JSON mode are the
  // classifier's to ask for (see the server's classification tests).
  body += R"(}],"temperature":0.1,"top_p":0.9,"stream":false,"top_k":40,"repeat_penalty":1.1})";
  return body;
}

struct AskCase {
  const char* name;
  std::vector<ChatMessage> messages;
  std::string user_text;
};

class ModelRequest : public ::testing::TestWithParam<AskCase> {};

TEST_P(ModelRequest, ModelGetsTheInstructionAndTheLatestUserText) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(Reply::completion(R"({"intent":"VISION","confidence":0.7})"));
  const auto llm = client_for(rt, fake.url());
  const auto verdict = classify(rt, llm, GetParam().messages);
  ASSERT_TRUE(verdict.has_value()) << verdict.error().display();
  EXPECT_EQ(verdict_text(*verdict), R"(VISION 0.7 "No reasoning provided" sub=-)");

  const auto seen = fake.requests();
  // Stops here if no request came, since seen[0] would then read past the end.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, expected_body(GetParam().user_text));
}

INSTANTIATE_TEST_SUITE_P(
    Conversations, ModelRequest,
    ::testing::Values(AskCase{"TextAsWritten",
                              {text_message(Role::System, "be brief"), text_message(Role::User, "older"),
                               text_message(Role::Assistant, "ok"), text_message(Role::User, "Why does \"Main\"\nCRASH?")},
                              "Why does \"Main\"\nCRASH?"},
                      AskCase{"ImageOnlyAsksWithNothingAfterTheLineFeed", {image_only_message()}, ""}),
    testing_support::CaseName{});

// Three inputs count as having no user message: an empty list, a list without the user role, and a
// user message with an empty string. The outcome is a verdict, not an error, so a caller that
// falls back on errors does not do so here.
TEST(ModelClassifier, WithoutAUserMessageTheModelIsNotAsked) {
  Runtime rt;
  FakeOpenAi fake;
  const auto llm = client_for(rt, fake.url());
  for (const auto& messages : std::vector<std::vector<ChatMessage>>{
           {}, {text_message(Role::System, "s"), text_message(Role::Assistant, "a")}, {text_message(Role::User, "")}}) {
    const auto verdict = classify(rt, llm, messages);
    ASSERT_TRUE(verdict.has_value()) << verdict.error().display();
    EXPECT_EQ(verdict_text(*verdict), R"(UNKNOWN 0 "No user message found" sub=-)");
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(ModelClassifier, FailedCallComesBackUnchangedAndLogsOnlyTheClientLine) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(Reply::text(500, "model not loaded"));
  const auto llm = client_for(rt, fake.url());
  // Started after the client is built and open at trace level, so the exact list below also shows
  // that the classifier adds no line of its own to the client's.
  log::Capture cap("trace");
  const auto verdict = classify(rt, llm, {text_message(Role::User, "list src")});
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().kind(), error::ProxyError::Kind::Llm);
  // text() is the bare message. display() puts a prefix for the kind in front, as the full strings
  // expected further down show.
  EXPECT_EQ(verdict.error().text(), "Request failed with status 500 Internal Server Error: model not loaded");
  EXPECT_EQ(cap.messages(),
            std::vector<std::string>{"LLM request failed: 500 Internal Server Error - model not loaded"});
}

TEST(ModelClassifier, UnreachableModelIsAnHttpError) {
  Runtime rt;
  // Nothing is expected to listen on port 1, so no HTTP status arrives. That separates Kind::Http
  // here from Kind::Llm, which a reply with status 500 gives.
  const auto llm = client_for(rt, "http://127.0.0.1:1/v1/chat/completions");
  const auto verdict = classify(rt, llm, {text_message(Role::User, "list src")});
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().kind(), error::ProxyError::Kind::Http);
}

TEST(ModelClassifier, AnswerWithoutChoicesIsAnEmptyAnswer) {
  Runtime rt;
  FakeOpenAi fake;
  // A well-formed completion with no choice is no failure of the call; it fails one step later,
  // when its answer is read as JSON, hence Kind::Intent.
  fake.push(Reply::json(R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[],)"
                        R"("usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})"));
  const auto llm = client_for(rt, fake.url());
  const auto verdict = classify(rt, llm, {text_message(Role::User, "hi")});
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().kind(), error::ProxyError::Kind::Intent);
  EXPECT_EQ(verdict.error().text(), "Failed to parse intent classification: " + types::parse_json("").error().display());
}

// An answer and the verdict read from it; nullopt when it must be an Intent error.
struct AnswerCase {
  const char* name;
  std::string answer;
  std::optional<IntentClassification> expected;
};

// The defaults are what the reader fills in when a key is missing or has the wrong type, so a case
// names only what its answer really supplies.
IntentClassification v(IntentCategory c, float confidence, std::string reasoning = "No reasoning provided",
                       std::optional<std::string> sub = std::nullopt) {
  return {c, confidence, std::move(reasoning), std::move(sub)};
}

std::vector<AnswerCase> answer_cases() {
  const float inf = std::numeric_limits<float>::infinity();
  // An error is expected only where the extracted text is not valid JSON. Otherwise each key
  // stands alone: one that is missing or mistyped takes its default, so "confidence": "0.9" gives
  // 0, and [1, 2] gives defaults throughout. Confidence passes through without a range check: 1.5
  // and -2 stay, and 1e300, beyond the largest float of about 3.4e38, becomes infinity, while the
  // 30-digit integer, about 1.2e29, still fits.
  return {
      {"ProseAroundObject",
       R"(Sure! {"intent": "debug", "confidence": 0.85, "reasoning": "stack trace"} Hope this helps.)",
       v(IntentCategory::Debug, 0.85f, "stack trace")},
      {"FencedObject", "```json\n{\"intent\": \"SHELL\", \"confidence\": 0.9}\n```", v(IntentCategory::Shell, 0.9f)},
      {"FencedObjectHoldingAnArray",
       "```json\n{\"intent\": \"REVIEW\", \"tags\": [\"perf\"], \"confidence\": 0.9}\n```", std::nullopt},
      {"IntegerConfidenceAndOldName", R"({"intent": "SIMPLECODE", "confidence": 1})",
       v(IntentCategory::SimpleCode, 1.0f)},
      {"UnknownNameOnly", R"({"intent": "GARDENING"})", v(IntentCategory::Unknown, 0.0f)},
      {"StringConfidence", R"({"intent": "REVIEW", "confidence": "0.9"})", v(IntentCategory::Review, 0.0f)},
      {"ArrayIsNoObject", "[1, 2]", v(IntentCategory::Unknown, 0.0f)},
      {"BareStringIsNoObject", "  \"SHELL\"\n", v(IntentCategory::Unknown, 0.0f)},
      {"ReversedBraces", "} then {", std::nullopt},
      {"EmptyAnswer", "", std::nullopt},
      {"ProseOnly", "I think this is a shell request.", std::nullopt},
      {"TwoObjects", R"({"intent": "SHELL"} or {"intent": "META"})", std::nullopt},
      {"ConfidenceAboveOneNotClamped", R"({"intent": "META", "confidence": 1.5})", v(IntentCategory::Meta, 1.5f)},
      {"NegativeConfidenceNotClamped", R"({"intent": "VISION", "confidence": -2})", v(IntentCategory::Vision, -2.0f)},
      {"HugeIntegerConfidence", R"({"confidence": 123456789012345678901234567890})",
       v(IntentCategory::Unknown, static_cast<float>(123456789012345678901234567890.0))},
      {"ConfidenceBeyondFloatRange", R"({"confidence": 1e300})", v(IntentCategory::Unknown, inf)},
      {"AllKeysLowerCaseNameAndExtras",
       R"({"intent": "meta", "confidence": 0.95, "reasoning": "asks about itself", "sub_intent": "capabilities", "x": [1]})",
       v(IntentCategory::Meta, 0.95f, "asks about itself", "capabilities")},
      {"MistypedKeysTakeDefaults", R"({"intent": null, "confidence": true, "reasoning": 5, "sub_intent": 7})",
       v(IntentCategory::Unknown, 0.0f)},
      {"RepeatedKeyLastWins", R"({"intent": "SHELL", "intent": "DEBUG", "confidence": 0.5})",
       v(IntentCategory::Debug, 0.5f)},
  };
}

class ModelAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ModelAnswer, BecomesAVerdictOrAnIntentError) {
  const auto& c = GetParam();
  // The same answer is read twice, once directly and once through the HTTP call, so a difference
  // between the two paths shows up under the same case.
  const Verdict parsed = intent::parse_classification(c.answer);

  Runtime rt;
  FakeOpenAi fake;
  fake.push(Reply::completion(c.answer));
  const auto llm = client_for(rt, fake.url());
  const Verdict asked = classify(rt, llm, {text_message(Role::User, "what is this?")});

  for (const Verdict* got : {&parsed, &asked}) {
    if (c.expected) {
      ASSERT_TRUE(got->has_value()) << got->error().display();
      EXPECT_EQ(verdict_text(**got), verdict_text(*c.expected));
    } else {
      ASSERT_FALSE(got->has_value()) << verdict_text(**got);
      EXPECT_EQ(got->error().kind(), error::ProxyError::Kind::Intent);
      // The reader's own description of what is wrong with the extracted text.
      const auto reader = types::parse_json(intent::extract_json_text(c.answer));
      // Guards the error() call below, which is undefined on a value, and confirms that the case's
      // text really is unreadable.
      ASSERT_FALSE(reader.has_value());
      EXPECT_EQ(got->error().display(),
                "Intent classification error: Failed to parse intent classification: " + reader.error().display());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, ModelAnswer, ::testing::ValuesIn(answer_cases()), testing_support::CaseName{});

}  // namespace
}  // namespace quellmir::pipeline
