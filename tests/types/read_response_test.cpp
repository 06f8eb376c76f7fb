// Answers of a chat-completion service read into the response records.

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.hpp"
#include "types/json.hpp"

namespace quellmir::types {
namespace {

// Feeds chat-completion answers to read_response and checks the record or the error that comes
// back. The accepted bodies cover extra members, an empty choice list, tool calls and a role
// outside the known set. The refused ones are built by answer() from valid pieces with one piece
// swapped, listed in refuse_cases(), and run one by one through ReadResponseRefuses, which
// compares message and path exactly. The last test separates input that is not JSON from JSON of
// the wrong shape by the error's syntax flag.
TEST(ReadResponse, ReadsAnAnswerWithExtraMembers) {
  const std::string body = R"({
    "id": "chatcmpl-42", "object": "chat.completion", "created": 1717171717,
    "model": "qwen2-vl-7b-instruct-q4_k_m", "system_fingerprint": "b3247-0a7e",
    "choices": [{"index": 0, "logprobs": null, "finish_reason": "stop",
                 "message": {"role": "assistant", "content": "{\"intent\": \"DEBUG\"}"}}],
    "usage": {"prompt_tokens": 312, "completion_tokens": 9, "total_tokens": 321},
    "timings": {"prompt_n": 312, "predicted_per_second": 41.7}
  })";
  const auto r = read_response(body);
  // Stops the test here on failure, since the lines below dereference r.
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->id, "chatcmpl-42");
  EXPECT_EQ(r->object, "chat.completion");
  EXPECT_EQ(r->created, 1717171717u);
  EXPECT_EQ(r->model, "qwen2-vl-7b-instruct-q4_k_m");
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].index, 0u);
  EXPECT_EQ(r->choices[0].finish_reason, "stop");
  EXPECT_EQ(r->choices[0].message.role, Role::Assistant);
  // The content is a JSON string that itself holds JSON: its escapes are undone once and the inner
  // object stays plain text.
  EXPECT_EQ(content_text(r->choices[0].message.content), R"({"intent": "DEBUG"})");
  EXPECT_EQ(r->usage, (Usage{.prompt_tokens = 312, .completion_tokens = 9, .total_tokens = 321}));
}

// An empty choices list counts as present. The created value is 2^64 - 1, the largest a u64 holds;
// going through a double would round it to 2^64 and lose the match.
TEST(ReadResponse, ReadsEmptyChoicesAndLargeCreated) {
  const auto r = read_response(
      R"({"id":"x","object":"chat.completion","created":18446744073709551615,"model":"m","choices":[],)"
      R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE(r->choices.empty());
  EXPECT_EQ(r->created, 18446744073709551615u);
}

TEST(ReadResponse, ReadsToolCallAnswersAndOtherRoles) {
  const auto r = read_response(
      R"({"id":"a","object":"chat.completion","created":1,"model":"m","choices":[)"
      R"({"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":null,)"
      R"("tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}},)"
      R"({"index":1,"finish_reason":"stop","message":{"role":"model","content":"ok"}}],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  ASSERT_EQ(r->choices.size(), 2u);
  // An explicit null content is kept as NoContent with null set, not turned into an empty string.
  EXPECT_EQ(r->choices[0].message.content.value,
            (decltype(r->choices[0].message.content.value){NoContent{.null = true}}));
  ASSERT_TRUE(r->choices[0].message.tool_calls);
  EXPECT_EQ((*r->choices[0].message.tool_calls)[0].function.name, "f");
  // A role outside the known set does not fail the read: it becomes Role::Other and its spelling
  // is kept in other_role.
  EXPECT_EQ(r->choices[1].message.role, Role::Other);
  EXPECT_EQ(r->choices[1].message.other_role, "model");
}

// One body that must be refused, with the exact error expected. The path joins member names with
// dots and puts list positions in brackets, as in choices[0].index; it is empty when the fault
// lies in the outermost object.
struct RefuseCase {
  const char* name;
  std::string body;
  std::string message;
  std::string path;
};

// Pastes the pieces into the body unchecked, so created can be given as -5 or 1.5 and choice can
// be malformed on purpose. An empty usage leaves the whole member out: answer("1", kChoice, "")
// ends in "]}". The result holds no line breaks as long as the pieces have none.
std::string answer(std::string_view created, std::string_view choice, std::string_view usage) {
  std::string out = R"({"id":"a","object":"chat.completion","created":)";
  out += created;
  out += R"(,"model":"m","choices":[)";
  out += choice;
  out += "]";
  if (!usage.empty()) {
    out += R"(,"usage":)";
    out += usage;
  }
  return out + "}";
}

// Valid pieces, so that a case which swaps one of them fails for that reason alone.
constexpr std::string_view kChoice =
    R"({"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"})";
constexpr std::string_view kUsage = R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})";

// A missing or repeated member is reported at the object concerned, such as choices[0] or usage,
// while a bad value is reported at the member itself. The numbers sit just outside their ranges or
// far beyond: 4294967296 is 2^32, one more than a u32 holds, and 184467440737095516160 is ten
// times 2^64, yet the message must still quote every digit.
std::vector<RefuseCase> refuse_cases() {
  return {
      {"WithoutUsage", answer("1", kChoice, ""), "missing field `usage`", ""},
      {"FinishReasonNull",
       answer("1",
              R"({"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":null})",
              kUsage),
       "invalid type: null, expected a string", "choices[0].finish_reason"},
      {"WithoutFinishReason",
       answer("1", R"({"index":0,"message":{"role":"assistant","content":"ok"}})", kUsage),
       "missing field `finish_reason`", "choices[0]"},
      {"NegativeCount",
       answer("1", kChoice, R"({"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3})"),
       "invalid value: integer `-1`, expected u32", "usage.prompt_tokens"},
      {"FractionalCount",
       answer("1", kChoice, R"({"prompt_tokens":1,"completion_tokens":2.5,"total_tokens":3})"),
       "invalid type: floating point `2.5`, expected u32", "usage.completion_tokens"},
      {"CountAboveU32",
       answer("1", kChoice,
              R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":4294967296})"),
       "invalid value: integer `4294967296`, expected u32", "usage.total_tokens"},
      {"NegativeCreated", answer("-5", kChoice, kUsage),
       "invalid value: integer `-5`, expected u64", "created"},
      {"FractionalCreated", answer("1.5", kChoice, kUsage),
       "invalid type: floating point `1.5`, expected u64", "created"},
      {"CreatedBeyond64Bits", answer("184467440737095516160", kChoice, kUsage),
       "invalid value: integer `184467440737095516160`, expected u64", "created"},
      {"IndexAsString",
       answer(
           "1",
           R"({"index":"0","message":{"role":"assistant","content":"ok"},"finish_reason":"stop"})",
           kUsage),
       R"(invalid type: string "0", expected u32)", "choices[0].index"},
      {"RepeatedUsageMember",
       answer("1", kChoice,
              R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens":1})"),
       "duplicate field `prompt_tokens`", "usage"},
      {"ChoicesNotAList",
       R"({"id":"a","object":"o","created":1,"model":"m","choices":{},"usage":{}})",
       "invalid type: map, expected a sequence", "choices"},
  };
}

class ReadResponseRefuses : public testing::TestWithParam<RefuseCase> {};

TEST_P(ReadResponseRefuses, WithMessageAndPath) {
  const auto& c = GetParam();
  const auto r = read_response(c.body);
  ASSERT_FALSE(r.has_value());
  // The bodies are well-formed JSON, so the refusal must come from the record's shape and not from
  // the parser.
  EXPECT_FALSE(r.error().syntax);
  EXPECT_EQ(r.error().message, c.message);
  EXPECT_EQ(r.error().path, c.path);
  // Lines count from 1, and each body is a single line.
  EXPECT_EQ(r.error().line, 1u);
}

// Test names come from the generator passed last; googletest needs them to be unique within the
// suite.
INSTANTIATE_TEST_SUITE_P(Answers, ReadResponseRefuses, testing::ValuesIn(refuse_cases()),
                         testing_support::CaseName());

TEST(ReadResponse, NotJsonIsASyntaxError) {
  const auto r = read_response("<html>502 Bad Gateway</html>");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().syntax);
  EXPECT_EQ(r.error().message, "expected value");
  // Columns count from 1 too: the very first character, '<', cannot start a JSON value.
  EXPECT_EQ(r.error().column, 1u);
}

}  // namespace
}  // namespace quellmir::types
