// The pure half of the model classifier: the text the model is asked, and which part of
// its answer is read as JSON.

#include "intent/model_verdict.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace quellmir::intent {
namespace {

using types::ChatMessage;
using types::ContentPart;
using types::ImagePart;
using types::Role;
using types::TextPart;
using types::text_message;

// The instruction as its sixteen lines, written out independently of the constant.
std::string instruction() {
  const std::vector<std::string> lines = {
      "You are an intent classifier for a code assistant.",
      "Classify the user's request into one of these categories:",
      "",
      "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)",
      "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes",
      "- DEBUG: Error log analysis, stack trace investigation, debugging help",
      "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design",
      R"(- EXPLORATION: "How does this work?", "Find where X is defined", understanding codebases)",
      "- REVIEW: Code review, security audit, performance analysis",
      "- META: Questions about the AI itself, conversation management",
      "- VISION: User references an image, screenshot, or diagram",
      "",
      "Respond with a JSON object:",
      R"({"intent": "CATEGORY", "confidence": 0.0-1.0, "reasoning": "brief explanation", "sub_intent": optional})",
      "",
      "Only output the JSON, nothing else.",
  };
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : "\n") + lines[i];
  return out;
}

ChatMessage parts_message(std::vector<ContentPart> parts) {
  ChatMessage m;
  m.role = Role::User;
  m.content.value = std::move(parts);
  return m;
}

ImagePart image(std::string url) { return ImagePart{{std::move(url), std::nullopt}}; }

TEST(ModelVerdict, FixedTexts) {
  EXPECT_EQ(JSON_SYSTEM_PROMPT, "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");
  EXPECT_EQ(CLASSIFIER_PROMPT, instruction());
  EXPECT_EQ(no_user_message_verdict(),
            (IntentClassification{IntentCategory::Unknown, 0.0f, "No user message found", std::nullopt}));
}

struct RequestCase {
  const char* name;
  std::vector<ChatMessage> messages;
  std::optional<std::string> user_text;  // nullopt: the model is not asked
};

std::vector<RequestCase> request_cases() {
  return {
      {"LatestUserMessageUnchanged",
       {text_message(Role::User, "first question"), text_message(Role::Assistant, "answer"),
        text_message(Role::User, "Fix the \"Quote\"\r\nin LINE 2  "), text_message(Role::System, "late system")},
       "Fix the \"Quote\"\r\nin LINE 2  "},
      {"PartsJoinedImagesSkipped",
       {parts_message({TextPart{"What is"}, image("https://x/a.png"), TextPart{"this?"}})},
       "What is\nthis?"},
      {"ImageOnlyStillAsks", {parts_message({image("https://x/a.png")})}, ""},
      {"BlankTextIsNotEmpty", {text_message(Role::User, " ")}, " "},
      {"NoMessages", {}, std::nullopt},
      {"NoUserMessage", {text_message(Role::System, "s"), text_message(Role::Assistant, "a")}, std::nullopt},
      {"EmptyText", {text_message(Role::User, "")}, std::nullopt},
      // Only the latest user message counts, even when an earlier one has text.
      {"EmptyPartList", {text_message(Role::User, "list src"), parts_message({})}, std::nullopt},
  };
}

class RequestText : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestText, InstructionThenTheLatestUserText) {
  const auto& c = GetParam();
  const auto text = classification_request_text(c.messages);
  if (!c.user_text) {
    EXPECT_EQ(text, std::nullopt);
    return;
  }
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, instruction() + "\n\nUser request:\n" + *c.user_text);
}

INSTANTIATE_TEST_SUITE_P(Messages, RequestText, ::testing::ValuesIn(request_cases()), testing_support::CaseName{});

struct ExtractCase {
  const char* name;
  std::string_view answer;
  std::string_view expected;
};

const ExtractCase kExtractCases[] = {
    {"ProseAroundObject", R"(Sure! {"intent": "debug"} Hope this helps.)", R"({"intent": "debug"})"},
    {"FencedObjectUpToTheClosingFence", "```json\n{\"intent\": \"SHELL\"}\n```\nDone.", "{\"intent\": \"SHELL\"}\n"},
    {"FencedObjectStartsAtItsInnerArray", "```json\n{\"tags\": [\"a\"], \"x\": 1}\n```",
     "[\"a\"], \"x\": 1}\n"},
    {"FenceWithoutClosingRunsToTheEnd", "```json\n{\"a\": 1}", "{\"a\": 1}"},
    {"ClosingFenceSearchedAfterTheBracket", "```json ``` {\"a\": 1}``` tail", "{\"a\": 1}"},
    {"BracketBeforeTheFenceIgnored", "[x] ```json\n{\"a\": 1}\n```", "{\"a\": 1}\n"},
    {"FenceWithoutBracketFallsThrough", "{\"a\": 1} ```json nothing", "{\"a\": 1}"},
    {"UpperCaseFenceIsNoFence", "```JSON\n{\"a\": [1]}\n```", "{\"a\": [1]}"},
    {"PlainFenceIsNoFence", "```\n[1] {\"a\": 2}\n```", "{\"a\": 2}"},
    {"ObjectBeforeArray", "[1] and {\"a\": [2]} and [3]", "{\"a\": [2]}"},
    {"FirstOpenThroughLastClose", "{\"a\": 1} and } then", "{\"a\": 1} and }"},
    {"ArrayWhenNoObject", "numbers: [1, 2] ok", "[1, 2]"},
    {"ReversedBracesFallToArrayThenTrim", " } then { ", "} then {"},
    {"ReversedBracketsTrimmed", "] [", "] ["},
    {"UnclosedObjectWithArray", "{ [1]", "[1]"},
    {"AsciiSpaceTrimmed", " \t\r\n\"x\"\v\f ", "\"x\""},
    {"UnicodeSpaceTrimmed", "\xC2\xA0\xE3\x80\x80 42 \xE2\x80\xA9\xC2\x85", "42"},
    {"OtherNonAsciiKept", "\xC3\xA9 42 \xC2\xA1", "\xC3\xA9 42 \xC2\xA1"},
    {"Empty", "", ""},
    {"OnlySpace", " \n\xE2\x80\x83", ""},
};

class Extract : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(Extract, CutsTheJsonOutOfTheAnswer) {
  const auto& c = GetParam();
  const std::string_view got = extract_json_text(c.answer);
  EXPECT_EQ(got, c.expected);
  // Always a view into the answer itself.
  EXPECT_GE(got.data(), c.answer.data());
  EXPECT_LE(got.data() + got.size(), c.answer.data() + c.answer.size());
}

INSTANTIATE_TEST_SUITE_P(Answers, Extract, ::testing::ValuesIn(kExtractCases), testing_support::CaseName{});

}  // namespace
}  // namespace quellmir::intent
