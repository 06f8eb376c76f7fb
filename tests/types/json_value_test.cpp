// Generic JSON values (parse_json, append_json) and the usage scan of relayed answers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/case_name.hpp"
#include "types/json.hpp"

namespace quellmir::types {
namespace {

std::string written(const JsonValue& v) {
  std::string out;
  append_json(out, v);
  return out;
}

struct ParseCase {
  const char* name;
  std::string text;
  std::string written;
};

std::vector<ParseCase> parse_cases() {
  return {
      {"ObjectSortedWithWhiteSpace", " \n{\"b\": 1, \"a\": [true, false, null, \"s\"]}\t ",
       R"({"a":[true,false,null,"s"],"b":1})"},
      {"RepeatedKeysLastWinsAtEveryDepth",
       R"({"k":{"y":1,"x":2,"y":3},"k":{"z":[{"b":0,"a":1,"b":2}]}})",
       R"({"k":{"z":[{"a":1,"b":2}]}})"},
      {"KeysOrderedByBytes", R"({"b":0,"B":0,"\u00e9":0,"a b":0,"":0})",
       "{\"\":0,\"B\":0,\"a b\":0,\"b\":0,\"\xC3\xA9\":0}"},
      {"ScalarString", R"("a\"b")", R"("a\"b")"},
      {"ScalarNull", "null", "null"},
      {"Integers", "[0,-1,9223372036854775807,18446744073709551615]",
       "[0,-1,9223372036854775807,18446744073709551615]"},
      {"IntegersBeyond64BitsAreDoubles",
       "[18446744073709551616,-9223372036854775809,1234567890123456789012345678901234567890]",
       "[1.8446744073709552e19,-9.223372036854776e18,1.2345678901234568e39]"},
      {"Fractions", "[1.0,0.5,-2.5e-7,1E+2,3e0]", "[1.0,0.5,-2.5e-7,100.0,3.0]"},
      {"ClassifierAnswer", R"({"intent": "DEBUG", "confidence": 0.85, "reasoning": "stack trace"})",
       R"({"confidence":0.85,"intent":"DEBUG","reasoning":"stack trace"})"},
  };
}

class ParseJson : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseJson, ReadsAndWritesCompactSorted) {
  const auto& c = GetParam();
  const auto v = parse_json(c.text);
  ASSERT_TRUE(v.has_value()) << v.error().debug();
  EXPECT_EQ(written(*v), c.written);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseJson, testing::ValuesIn(parse_cases()),
                         testing_support::CaseName());

TEST(ParseJson, KeepsIntegerKinds) {
  const auto v = parse_json(R"([-1, 18446744073709551615, 1.0, 99999999999999999999])");
  ASSERT_TRUE(v.has_value());
  const auto& a = *v->as_array();
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(a[0].value));
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(a[1].value));
  EXPECT_TRUE(std::holds_alternative<double>(a[2].value));
  ASSERT_TRUE(std::holds_alternative<double>(a[3].value));
  EXPECT_EQ(a[3].number(), 1e20);
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

std::vector<ErrorCase> error_cases() {
  return {
      {"Empty", "", "EOF while parsing a value", 1, 1},
      {"OnlyWhiteSpace", "  \n ", "EOF while parsing a value", 2, 2},
      {"Prose", "Sure! {\"intent\":1}", "expected value", 1, 1},
      {"ClosingBeforeOpening", "} then {", "expected value", 1, 1},
      {"Trailing", "{} {}", "trailing characters", 1, 4},
      {"UnclosedList", "[1,2", "EOF while parsing a list", 1, 5},
      {"ListWithoutComma", "[1 2]", "expected `,` or `]`", 1, 4},
      {"ListTrailingComma", "[1,]", "trailing comma", 1, 4},
      {"Fraction", "1.", "EOF while parsing a value", 1, 3},
      {"FractionWithoutDigits", "[1.]", "invalid number", 1, 4},
      {"MinusAlone", "-x", "invalid number", 1, 2},
      {"HugeExponent", "[1e309]", "number out of range", 1, 2},
      {"HugeInteger", "1" + std::string(400, '0'), "number out of range", 1, 1},
      {"NulByte", std::string("[\0]", 3), "expected value", 1, 2},
      {"TruncatedUtf8", "\"\xE2\x82\"", "invalid unicode code point", 1, 2},
      {"EncodedSurrogate", "\"\xED\xA0\x80\"", "invalid unicode code point", 1, 2},
      {"AboveUnicodeRange", "\"\xF4\x90\x80\x80\"", "invalid unicode code point", 1, 2},
      {"SurrogateFollowedByOther", R"("\ud800\u0041")", "invalid unicode code point", 1, 8},
      {"ShortHexEscape", R"("\u12")", "invalid escape", 1, 6},
  };
}

class ParseJsonRefuses : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseJsonRefuses, AsSyntaxErrorWithPosition) {
  const auto& c = GetParam();
  const auto v = parse_json(c.text);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().syntax);
  EXPECT_EQ(v.error().message, c.message);
  EXPECT_EQ(v.error().path, "");
  EXPECT_EQ(v.error().line, c.line);
  EXPECT_EQ(v.error().column, c.column);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseJsonRefuses, testing::ValuesIn(error_cases()),
                         testing_support::CaseName());

TEST(AppendJson, HandBuiltObjectsAreWrittenInKeyOrder) {
  JsonValue v;
  v.value = JsonObject{
      {"z", JsonValue{true}},
      {"a", JsonValue{JsonObject{{"y", JsonValue{std::int64_t{1}}}, {"x", JsonValue{2.0}}}}},
      {"z", JsonValue{std::string("last")}}};
  EXPECT_EQ(written(v), R"({"a":{"x":2.0,"y":1},"z":"last"})");

  JsonValue nan;
  nan.value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(written(nan), "null");
}

struct UsageCase {
  const char* name;
  std::string text;
  std::optional<UsageCounts> expected;
};

std::optional<UsageCounts> counts(std::optional<std::uint64_t> prompt,
                                  std::optional<std::uint64_t> completion) {
  return UsageCounts{.prompt_tokens = prompt, .completion_tokens = completion};
}

std::vector<UsageCase> usage_cases() {
  const auto none = std::nullopt;
  return {
      {"Both", R"({"id":"x","usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
       counts(10, 5)},
      {"ChunkWithNullUsage", R"({"choices":[{"delta":{"content":"hi"}}],"usage":null})",
       counts(none, none)},
      {"NoUsage", R"({"choices":[]})", counts(none, none)},
      {"UsageNotAnObject", R"({"usage":[10,5]})", counts(none, none)},
      {"TopLevelArray", R"([{"usage":{"prompt_tokens":10,"completion_tokens":5}}])",
       counts(none, none)},
      {"TopLevelScalar", "42", counts(none, none)},
      {"OnlyCompletion", R"({"usage":{"completion_tokens":7}})", counts(none, 7)},
      {"NegativeFractionString", R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.0}})",
       counts(none, none)},
      {"StringAndExponent", R"({"usage":{"prompt_tokens":"3","completion_tokens":1e2}})",
       counts(none, none)},
      {"U64Bounds",
       R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":18446744073709551616}})",
       counts(18446744073709551615u, none)},
      {"RepeatedMembersLastWins",
       R"({"usage":{"prompt_tokens":1},"usage":{"prompt_tokens":2,"completion_tokens":3,"completion_tokens":4}})",
       counts(2, 4)},
      {"UsageFirst", R"({"usage":{"prompt_tokens":3,"completion_tokens":4},"choices":[{"text":"a"}]})",
       counts(3, 4)},
      {"UsageLastAfterLongContent",
       R"({"choices":[{"message":{"content":"\"usage\":{\"prompt_tokens\":9}"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       counts(3, 4)},
      // Only the root's member counts: not a nested one, not one spelled in a string.
      {"NestedUsageOnly", R"({"choices":[{"usage":{"prompt_tokens":1,"completion_tokens":2}}]})",
       counts(none, none)},
      {"UsageInsideStringsOnly", R"({"a":"usage","b":"{\"usage\":{\"prompt_tokens\":1}}","usage ":1})",
       counts(none, none)},
      {"EscapedKeys", R"({"us\u0061ge":{"prompt_\u0074okens":5,"completion_tokens":6}})", counts(5, 6)},
      {"NegativeZero", R"({"usage":{"prompt_tokens":-0,"completion_tokens":0}})", counts(0, 0)},
      {"BigIntegerElsewhere", R"({"x":123456789012345678901234567890,"usage":{"prompt_tokens":1}})",
       counts(1, none)},
      {"NotJson", R"({"usage":{"prompt_tokens":1})", none},
      {"LoneSurrogate", R"({"a":"\ud800","usage":{"prompt_tokens":1}})", none},
      {"NumberOutOfRange", R"({"a":1e400,"usage":{"prompt_tokens":1}})", none},
      {"InvalidUtf8", "{\"a\":\"\xff\",\"usage\":{\"prompt_tokens\":1}}", none},
      {"ControlCharacterInString", "{\"a\":\"\x01\",\"usage\":{\"prompt_tokens\":1}}", none},
      {"TrailingComma", R"({"usage":{"prompt_tokens":1},})", none},
      // Long strings, read eight bytes at a time, with what must stop that read past the
      // first eight.
      {"LongStringsWithEscapesAndUtf8",
       "{\"a\":\"0123456789ab\\\"cdefghij\\\\klmno\xc3\xa9pqrstuvwx\",\"usage\":{\"prompt_tokens\":1}}",
       counts(1, none)},
      {"ControlCharacterDeepInALongString",
       "{\"a\":\"0123456789abcdefghijk\x1fz\",\"usage\":{\"prompt_tokens\":1}}", none},
      {"InvalidUtf8DeepInALongString", "{\"a\":\"0123456789abcdefghijk\xc3z\",\"usage\":{\"prompt_tokens\":1}}",
       none},
      {"UnterminatedLongString", "{\"usage\":{\"prompt_tokens\":1},\"a\":\"0123456789abcdefghijklmnop", none},
      {"TooDeep", std::string(1100, '[') + std::string(1100, ']'), none},
      {"DonePayload", "[DONE]", none},
      {"Empty", "", none},
      {"TwoValues", "{} {}", none},
  };
}

class ScanUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(ScanUsage, FindsIntegerCounts) {
  const auto& c = GetParam();
  EXPECT_EQ(scan_usage(std::string_view(c.text)), c.expected);
  // In place, from a string with room for the parser's padding.
  std::string padded = c.text;
  padded.reserve(padded.size() + kReadPadding);
  EXPECT_EQ(scan_usage(padded), c.expected);
  // Read without a document, as large answers are.
  EXPECT_EQ(scan_usage_in_place(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Payloads, ScanUsage, testing::ValuesIn(usage_cases()),
                         testing_support::CaseName());

TEST(ScanUsage, LargeAnswersAreReadInPlaceWithTheSameCounts) {
  const std::string content(kScanInPlaceFrom, 'a');
  const std::string usage = R"("usage":{"prompt_tokens":3,"completion_tokens":4})";
  const std::string choices = R"("choices":[{"message":{"content":")" + content + R"("}}])";
  EXPECT_EQ(scan_usage("{" + usage + "," + choices + "}"), counts(3, 4));
  EXPECT_EQ(scan_usage("{" + choices + "," + usage + "}"), counts(3, 4));
  EXPECT_EQ(scan_usage("{" + choices + "}"), counts(std::nullopt, std::nullopt));
  EXPECT_EQ(scan_usage("{" + choices + "," + usage), std::nullopt);
}

}  // namespace
}  // namespace quellmir::types
