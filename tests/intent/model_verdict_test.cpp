// The pure half of the model classifier: the text the model is asked, and which part of
// its answer is read as JSON.

#include "intent/model_verdict.hpp"

#include <string>
#include <string_view>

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
  // Blank entries are real empty lines of the prompt. The joined text is compared byte for byte,
  // so any change of wording, order or spacing in CLASSIFIER_PROMPT has to be repeated here.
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
  // The line feed goes before each line but the first, so the text ends without one. The request
  // tests rely on that when they append "\n\nUser request:\n" directly.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : "\n") + lines[i];
  return out;
}

// An empty vector gives a user message with a part list of no parts, which is a different content
// form from the empty string that text_message(Role::User, "") carries.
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
  // Confidence is 0.0 here, while the keyword classifier's tests expect 0.3 with the same
  // reasoning text, so the two verdicts are not interchangeable.
  EXPECT_EQ(no_user_message_verdict(),
            (IntentClassification{IntentCategory::Unknown, 0.0f, "No user message found", std::nullopt}));
}

// An expected text of "" and nullopt mean different things: with "" the model is still asked, with
// nothing after the "User request:" line.
struct RequestCase {
  const char* name;
  std::vector<ChatMessage> messages;
  std::optional<std::string> user_text;  // nullopt: the model is not asked
};

// What decides is whether the latest user content is empty, not whether it yields text. A lone
// image is content without text and still leads to a request; an empty string or an empty part
// list does not, and there is no falling back to an earlier user message.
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
  // Full equality also proves that the user text goes in untouched: the quotes, the "\r\n" and the
  // two trailing blanks of the first case must survive.
  EXPECT_EQ(*text, instruction() + "\n\nUser request:\n" + *c.user_text);
}

INSTANTIATE_TEST_SUITE_P(Messages, RequestText, ::testing::ValuesIn(request_cases()), testing_support::CaseName{});

// ---- the cut of a text too long for the model's context ------------------------------

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per
  // character in well-formed text: "\xC3\xA9" is two bytes but counts 1.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

struct CutCase {
  const char* name;
  std::string text;
  std::size_t max_bytes;
  std::string want;  // empty: check the shape only
};

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// In NeverSplitsASequence the text has 126 bytes and the limit is 52. Taking 30 bytes for the
// marker leaves 22, and an even 11 on each side would end inside a two-byte letter at both cuts,
// so the cuts have to move. The last case has a marker of 29 bytes against a limit of 5: the
// marker is kept whole even though it exceeds the limit.
std::vector<CutCase> cut_cases() {
  return {
      {"FitsWhole", "0123456789", 10, "0123456789"},
      // The marker with room for a three-digit count is 30 bytes: 10 are left, 5 each side.
      {"HeadAndTailAroundTheMarker", repeat("0123456789", 10), 40, "01234\n[… 90 characters cut …]\n56789"},
      // Two-byte letters: no cut falls inside one, and the count is of letters, not bytes.
      {"NeverSplitsASequence", repeat("\xC3\xA9", 60) + repeat("x", 6), 52, ""},
      {"NoRoomLeavesTheMarkerOnly", repeat("ab", 40), 5, "\n[… 80 characters cut …]\n"},
  };
}

class Cut : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cut, KeepsHeadAndTailWithinTheLimit) {
  const auto& c = GetParam();
  const std::string out = cut_middle(c.text, c.max_bytes);
  if (!c.want.empty()) {
    EXPECT_EQ(out, c.want);
  }
  // A text within the limit, the exact length included, comes back without a marker, so there is
  // nothing to take apart below.
  if (c.text.size() <= c.max_bytes) return;
  const std::size_t open = out.find("\n[… ");
  const std::size_t close = out.find(" characters cut …]\n");
  ASSERT_NE(open, std::string::npos) << out;
  ASSERT_NE(close, std::string::npos) << out;
  const std::string head = out.substr(0, open);
  const std::string tail = out.substr(close + std::string_view(" characters cut …]\n").size());
  // std::stoul stops at the blank after the digits, so the rest of the marker does no harm.
  const std::size_t cut = std::stoul(out.substr(open + std::string_view("\n[… ").size()));
  EXPECT_TRUE(std::string_view(c.text).starts_with(head));
  EXPECT_TRUE(std::string_view(c.text).ends_with(tail));
  // Nothing may be lost or counted twice. For the 100 digits cut to 40 bytes this is 5 + 90 + 5 =
  // 100.
  EXPECT_EQ(code_points(head) + cut + code_points(tail), code_points(c.text));
  // The limit binds only when some of the text was kept; a marker standing alone may be longer
  // than max_bytes.
  if (head.size() + tail.size() > 0) {
    EXPECT_LE(out.size(), c.max_bytes);
  }
  // Whole sequences only: a continuation byte never starts the tail or ends the head.
  if (!tail.empty()) {
    EXPECT_NE(static_cast<unsigned char>(tail.front()) & 0xC0, 0x80);
  }
  if (!head.empty()) {
    // Bytes from 0xC0 up open a multi-byte sequence, so a head ending in one would have lost the
    // rest of its letter. A final 0xA9 passes, because it completes "\xC3\xA9".
    EXPECT_LT(static_cast<unsigned char>(head.back()), 0xC0);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, Cut, ::testing::ValuesIn(cut_cases()), testing_support::CaseName{});

// The limit covers the whole request, instruction included, yet only the user's part may shrink.
// The last check sets the limit to the exact full length, which must still count as fitting.
TEST(RequestTextLimit, CutsOnlyTheUserTextAndStaysWithinTheLimit) {
  const std::string user = repeat("word ", 2000);
  const std::vector<ChatMessage> messages = {text_message(Role::User, user)};
  const std::string prefix = instruction() + "\n\nUser request:\n";
  // Leaves 600 bytes for the 10000 bytes of user text, marker included, so a cut is certain while
  // a head and a tail both remain.
  const std::size_t limit = prefix.size() + 600;
  const auto text = classification_request_text(messages, limit);
  ASSERT_TRUE(text.has_value());
  EXPECT_LE(text->size(), limit);
  EXPECT_TRUE(text->starts_with(prefix + "word word"));
  EXPECT_TRUE(text->ends_with("word word "));
  EXPECT_NE(text->find(" characters cut …]"), std::string::npos);
  // A text that fits is the text of the plain form.
  EXPECT_EQ(classification_request_text(messages, prefix.size() + user.size()),
            classification_request_text(messages));
}

// The views refer to string literals, which live as long as the program, so the table can hold
// them without owning copies.
struct ExtractCase {
  const char* name;
  std::string_view answer;
  std::string_view expected;
};

// The rows fix an order of attempts. A lower-case "```json" fence comes first: the result starts
// at a bracket after it, with "[" preferred even inside an object, and runs to the next "```" or
// the end, keeping the line feed before the fence. Otherwise the first "{" through the last "}" is
// taken, then the first "[" through the last "]", and failing both the whole answer trimmed. A
// pair in reversed order, as in "} then {", does not count.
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

// The result is only cut out, not validated: "{\"a\": 1} and }" is an expected result although it
// is not JSON, so parsing errors are left to whoever reads the text.
TEST_P(Extract, CutsTheJsonOutOfTheAnswer) {
  const auto& c = GetParam();
  const std::string_view got = extract_json_text(c.answer);
  EXPECT_EQ(got, c.expected);
  // Always a view into the answer itself.
  EXPECT_GE(got.data(), c.answer.data());
  // The result borrows the answer's storage, so the answer must outlive it. The Empty and
  // OnlySpace rows hold even an empty result to these bounds.
  EXPECT_LE(got.data() + got.size(), c.answer.data() + c.answer.size());
}

INSTANTIATE_TEST_SUITE_P(Answers, Extract, ::testing::ValuesIn(kExtractCases), testing_support::CaseName{});

}  // namespace
}  // namespace quellmir::intent
