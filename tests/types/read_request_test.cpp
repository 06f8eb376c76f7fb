// Request bodies in, records out: what is accepted (shown through the bytes it is written
// back as), what is refused and with which message, path and position.

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.hpp"
#include "types/json.hpp"

namespace quellmir::types {
namespace {

struct AcceptCase {
  const char* name;
  std::string body;
  std::string written;
};

std::vector<AcceptCase> accept_cases() {
  return {
      {"OnlyModelAndMessagesModelFirst", R"({"messages":[],"model":"gpt-4o"})",
       R"({"model":"gpt-4o","messages":[]})"},
      {"UnknownMembersKeptAfterOwnOnesInClientOrder",
       R"({"model":"m","user":"u1","n":2,"response_format":{"type":"json_object"},"logprobs":null,)"
       R"("messages":[{"role":"user","content":"hi","refusal":[1,{"x":null}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":"hi","refusal":[1,{"x":null}]}],)"
       R"("user":"u1","n":2,"response_format":{"type":"json_object"},"logprobs":null})"},
      {"UnknownMembersCompactedAsWritten",
       "{\"model\":\"m\",\"messages\":[],\"metadata\" : {\n  \"b\" : \"x y\\\"\\\\\" ,\n  "
       "\"a\\u0041\":[ 1 , 2.50 , -0 ]\n},"
       "\"seed\":123456789012345678901234567890}",
       R"({"model":"m","messages":[],"metadata":{"b":"x y\"\\","a\u0041":[1,2.50,-0]},)"
       R"("seed":123456789012345678901234567890})"},
      {"UnknownMembersRepeatedAreCarried", R"({"model":"a","user":"x","messages":[],"user":"y"})",
       R"({"model":"a","messages":[],"user":"x","user":"y"})"},
      {"ContentNullAndAbsentWrittenAsTheyCame",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}}],"refusal":null},{"role":"assistant","tool_calls":[]},)"
       R"({"role":"tool","tool_call_id":"c","content":"ok"}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}}],"refusal":null},{"role":"assistant","tool_calls":[]},)"
       R"({"role":"tool","content":"ok","tool_call_id":"c"}]})"},
      {"AnyRoleText",
       R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"function","name":"f","content":"r"},)"
       R"({"role":"caf\u00e9","content":"x"}]})",
       "{\"model\":\"m\",\"messages\":[{\"role\":\"developer\",\"content\":\"d\"},{\"role\":"
       "\"function\","
       "\"content\":\"r\",\"name\":\"f\"},{\"role\":\"caf\xC3\xA9\",\"content\":\"x\"}]}"},
      {"StopAsOneText", R"({"model":"m","messages":[],"stop":"END"})",
       R"({"model":"m","messages":[],"stop":"END"})"},
      {"ToolsOfAnyFormAndTypes",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","strict":true}},)"
       R"({"type":"custom","custom":{"name":"g","format":{"type":"text"}}}],)"
       R"("tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[]}}})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","strict":true}},)"
       R"({"type":"custom","custom":{"name":"g","format":{"type":"text"}}}],)"
       R"("tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[]}}})"},
      {"StreamOptionsOtherMembers",
       R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_obfuscation":false}})",
       R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_obfuscation":false}})"},
      {"ContentPartsOfOtherTypesCarriedWhole",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AA==", "format":"wav"}},)"
       R"({"file":{"file_id":"f1"},"type":"file"},{"type":"text","text":"t"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}},)"
       R"({"file":{"file_id":"f1"},"type":"file"},{"type":"text","text":"t"}]}]})"},
      {"NullOptionalsAreAbsent",
       R"({"model":"m","messages":[{"role":"user","content":"x","name":null,"tool_calls":null}],)"
       R"("temperature":null,"top_p":null,"max_tokens":null,"stream":null,"stream_options":null,)"
       R"("tools":null,"tool_choice":null,"stop":null})",
       R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},
      {"AllMembersInTableOrder",
       R"({"stop":["END"],"tool_choice":"auto","tools":[{"function":{"parameters":{},"description":"d","name":"f"},"type":"function"}],)"
       R"("stream_options":{"include_usage":false},"stream":true,"max_tokens":4294967295,"top_p":0.9,)"
       R"("temperature":0.7,"messages":[{"tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},"type":"function","id":"c1"}],)"
       R"("tool_call_id":"t","name":"n","content":"","role":"assistant"}],"model":"m"})",
       R"({"model":"m","messages":[{"role":"assistant","content":"","name":"n","tool_call_id":"t",)"
       R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}],)"
       R"("temperature":0.7,"top_p":0.9,"max_tokens":4294967295,"stream":true,)"
       R"("stream_options":{"include_usage":false},"tools":[{"type":"function","function":{"name":"f",)"
       R"("description":"d","parameters":{}}}],"tool_choice":"auto","stop":["END"]})"},
      {"FloatsNarrowedToSinglePrecision",
       R"({"model":"m","messages":[],"temperature":1,"top_p":0.123456789})",
       R"({"model":"m","messages":[],"temperature":1.0,"top_p":0.12345679})"},
      {"FloatFromBigInteger",
       R"({"model":"m","messages":[],"temperature":100000000000000000000000})",
       R"({"model":"m","messages":[],"temperature":1e23})"},
      {"ToolChoiceObjectKeepsEveryMember",
       R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f","strict":true},"type":"function","x":1}})",
       R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f","strict":true},"x":1}})"},
      {"NullParametersKept",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"","parameters":null}}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"","parameters":null}}]})"},
      {"ParametersKeepTheClientsMemberOrder",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)"
       R"({"type":"object","properties":{"path":{"type":"string","description":"p"},"limit":{"type":"integer","minimum":1}},)"
       R"("required":["path","limit"],"additionalProperties":false}}}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)"
       R"({"type":"object","properties":{"path":{"type":"string","description":"p"},"limit":{"type":"integer","minimum":1}},)"
       R"("required":["path","limit"],"additionalProperties":false}}}]})"},
      {"ParametersRepeatedKeysCarried",
       R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f","description":"d","parameters":)"
       R"({"b":1,"a":{"z":1,"z":2},"b":[3],"B":0}}}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f","description":"d","parameters":)"
       R"({"b":1,"a":{"z":1,"z":2},"b":[3],"B":0}}}]})"},
      {"ParametersNumbersAsWritten",
       R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f","description":"d","parameters":)"
       R"([0,-0,-9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775809,1.0,2.5e-3,1E2,1e-400]}}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f","description":"d","parameters":)"
       R"([0,-0,-9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775809,1.0,2.5e-3,1E2,1e-400]}}]})"},
      {"ToolFunctionWithoutDescriptionOrParameters",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}},)"
       R"({"type":"function","function":{"name":"g","parameters":{},"description":null}}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}},)"
       R"({"type":"function","function":{"name":"g","parameters":{}}}]})"},
      {"ContentPartsTypeWrittenFirst",
       R"({"model":"m","messages":[{"role":"user","content":[{"image_url":{"detail":"low","url":"data:image/png;base64,AAAA"},"type":"image_url"},)"
       R"({"text":"a","type":"text","cache_control":{"type":"ephemeral"}},{"type":"text","text":"b","image_url":5}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low"}},)"
       R"({"type":"text","text":"a","cache_control":{"type":"ephemeral"}},{"type":"text","text":"b","image_url":5}]}]})"},
      {"EmptyPartList", R"({"model":"m","messages":[{"role":"system","content":[]}]})",
       R"({"model":"m","messages":[{"role":"system","content":[]}]})"},
      {"EscapesAndUnicode",
       R"({"model":"m\u00e9","messages":[{"role":"tool","content":"a\/b \"q\" \\ \n\t\u0001 \ud83d\ude00 caf\u00e9 ü"}]})",
       "{\"model\":\"m\xC3\xA9\",\"messages\":[{\"role\":\"tool\",\"content\":\"a/b \\\"q\\\" \\\\ "
       "\\n\\t\\u0001 "
       "\xF0\x9F\x98\x80 caf\xC3\xA9 \xC3\xBC\"}]}"},
      {"EscapedTextsThenUnknownMembers",
       R"({"model":"m","messages":[{"role":"us\u0065r","content":"\u0041\"\\\"\ud83d\ude00\"","x":"\"}"},)"
       R"({"role":"user","content":[{"type":"text","text":"\\\\\"","y":["\\"]}]}],"tool_choice":"\u0061uto","z":"\""})",
       R"({"model":"m","messages":[{"role":"user","content":"A\"\\\")" "\xF0\x9F\x98\x80" R"(\"","x":"\"}"},)"
       R"({"role":"user","content":[{"type":"text","text":"\\\\\"","y":["\\"]}]}],"tool_choice":"auto","z":"\""})"},
      {"WhiteSpaceAround", "\r\n {\n\t\"model\" : \"m\" ,\r\n \"messages\" : [ ] \n} \n",
       R"({"model":"m","messages":[]})"},
      {"BigIntegersOutsideTheRecordKeptExactly",
       R"({"model":"m","messages":[],"seed":123456789012345678901234567890,"logit_bias":{"1":-99999999999999999999}})",
       R"({"model":"m","messages":[],"seed":123456789012345678901234567890,"logit_bias":{"1":-99999999999999999999}})"},
  };
}

class ReadRequestAccepts : public testing::TestWithParam<AcceptCase> {};

TEST_P(ReadRequestAccepts, WritesBackEveryMember) {
  const auto& c = GetParam();
  const auto r = read_request(c.body);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(write_request(*r), c.written);
  // What is written reads back as the same record.
  const auto again = read_request(c.written);
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  EXPECT_EQ(*again, *r);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ReadRequestAccepts, testing::ValuesIn(accept_cases()),
                         testing_support::CaseName());

// Where an error is expected: the `occurrence`-th appearance of `at` in the body, or the
// end of the body when `at` is empty.
struct RefuseCase {
  const char* name;
  std::string body;
  bool syntax;
  std::string message;
  std::string path;
  std::string at;
  std::size_t occurrence = 1;
};

constexpr const char* kUntaggedContent =
    "data did not match any variant of untagged enum MessageContent";
constexpr const char* kUntaggedChoice =
    "data did not match any variant of untagged enum ToolChoice";

std::string with_messages(std::string_view messages) {
  return std::string(R"({"model":"m","messages":)") + std::string(messages) + "}";
}
std::string with_member(std::string_view member) {
  return std::string(R"({"model":"m","messages":[],)") + std::string(member) + "}";
}

std::string nested_parameters(std::size_t depth) {
  return with_member(
      R"("tools":[{"type":"t","function":{"name":"f","description":"d","parameters":)" +
      std::string(depth, '[') + std::string(depth, ']') + "}}]");
}

std::vector<RefuseCase> refuse_cases() {
  return {
      // JSON that does not fit the record.
      {"MissingModel", R"({"messages":[]})", false, "missing field `model`", "", "{"},
      {"MissingMessages", R"({"model":"m"})", false, "missing field `messages`", "", "{"},
      {"RootIsAnArray", R"([{"model":"m"}])", false,
       "invalid type: sequence, expected struct ChatCompletionRequest", "", "["},
      {"ModelIsANumber", R"({"model":5,"messages":[]})", false,
       "invalid type: integer `5`, expected a string", "model", "5"},
      {"MessagesIsAnObject", R"({"model":"m","messages":{}})", false,
       "invalid type: map, expected a sequence", "messages", "{}"},
      {"RoleIsANumber", with_messages(R"([{"role":1,"content":"b"}])"), false,
       "invalid type: integer `1`, expected a string", "messages[0].role", "1,"},
      {"MissingRole", with_messages(R"([{"content":"b"}])"), false, "missing field `role`",
       "messages[0]", R"({"content")"},
      {"ToolCallsBroken",
       with_messages(R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c"}]}])"), false,
       "missing field `type`", "messages[0].tool_calls[0]", R"({"id")"},
      {"ContentIsANumber", with_messages(R"([{"role":"user","content":12}])"), false,
       kUntaggedContent, "messages[0].content", "12"},
      {"ContentPartTypeNotAString",
       with_messages(
           R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":3,"url":"x"}]}])"),
       false, kUntaggedContent, "messages[0].content", R"([{"type")"},
      {"ContentPartWithoutType", with_messages(R"([{"role":"user","content":[{"text":"a"}]}])"),
       false, kUntaggedContent, "messages[0].content", R"([{"text")"},
      {"ContentPartTextNotAString",
       with_messages(R"([{"role":"user","content":[{"type":"text","text":1}]}])"), false,
       kUntaggedContent, "messages[0].content", R"([{"type")"},
      {"ContentPartRepeatedKey",
       with_messages(R"([{"role":"user","content":[{"type":"text","text":"a","text":"b"}]}])"),
       false, kUntaggedContent, "messages[0].content", R"([{"type")"},
      {"ToolCallWithoutArguments",
       with_messages(
           R"([{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f"}}]}])"),
       false, "missing field `arguments`", "messages[0].tool_calls[0].function", R"({"name")"},
      {"StopAsNumber", with_member(R"("stop":7)"), false,
       "invalid type: integer `7`, expected a string or a sequence", "stop", "7}"},
      {"StopWithANumber", with_member(R"("stop":["a",7])"), false,
       "invalid type: integer `7`, expected a string", "stop[1]", "7]"},
      {"ToolChoiceWithoutType", with_member(R"("tool_choice":{"function":{"name":"f"}})"), false,
       kUntaggedChoice, "tool_choice", R"({"function")"},
      {"ToolChoiceNumber", with_member(R"("tool_choice":1)"), false, kUntaggedChoice, "tool_choice",
       "1}"},
      {"ToolChoiceRepeatedKey",
       with_member(
           R"("tool_choice":{"type":"function","type":"function","function":{"name":"f"}})"),
       false, kUntaggedChoice, "tool_choice", R"({"type")"},
      {"ToolFunctionWithoutName",
       with_member(R"("tools":[{"type":"function","function":{"description":"d"}}])"), false,
       "missing field `name`", "tools[0].function", R"({"description")"},
      {"ToolWithoutType", with_member(R"("tools":[{"function":{"name":"f"}}])"), false,
       "missing field `type`", "tools[0]", R"({"function")"},
      {"IncludeUsageString", with_member(R"("stream_options":{"include_usage":"yes"})"), false,
       R"(invalid type: string "yes", expected a boolean)", "stream_options.include_usage",
       R"("yes")"},
      {"StreamAsString", with_member(R"("stream":"yes")"), false,
       R"(invalid type: string "yes", expected a boolean)", "stream", R"("yes")"},
      {"MaxTokensNegative", with_member(R"("max_tokens":-1)"), false,
       "invalid value: integer `-1`, expected u32", "max_tokens", "-1"},
      {"MaxTokensAboveU32", with_member(R"("max_tokens":4294967296)"), false,
       "invalid value: integer `4294967296`, expected u32", "max_tokens", "4294967296"},
      {"MaxTokensU64Max", with_member(R"("max_tokens":18446744073709551615)"), false,
       "invalid value: integer `18446744073709551615`, expected u32", "max_tokens",
       "18446744073709551615"},
      {"MaxTokensBeyond64Bits", with_member(R"("max_tokens":99999999999999999999999)"), false,
       "invalid value: integer `99999999999999999999999`, expected u32", "max_tokens",
       "99999999999999999999999"},
      {"MaxTokensFraction", with_member(R"("max_tokens":1.5)"), false,
       "invalid type: floating point `1.5`, expected u32", "max_tokens", "1.5"},
      {"MaxTokensExponent", with_member(R"("max_tokens":1e3)"), false,
       "invalid type: floating point `1000.0`, expected u32", "max_tokens", "1e3"},
      {"TemperatureString", with_member(R"("temperature":"hot")"), false,
       R"(invalid type: string "hot", expected f32)", "temperature", R"("hot")"},
      {"TemperatureBeyondSinglePrecision", with_member(R"("temperature":1e39)"), false,
       "invalid value: floating point `1e39`, expected f32", "temperature", "1e39"},
      {"RepeatedModel", R"({"model":"a","messages":[],"model":"b"})", false,
       "duplicate field `model`", "", R"("model")", 2},
      {"RepeatedModelSpeltWithAnEscape", R"({"model":"a","messages":[],"mod\u0065l":"b"})", false,
       "duplicate field `model`", "", R"("mod\u0065l")"},
      {"RepeatedRoleInMessage", with_messages(R"([{"role":"user","content":"a","role":"user"}])"),
       false, "duplicate field `role`", "messages[0]", R"("role")", 2},
      {"RepeatedNameInToolFunction",
       with_member(
           R"("tools":[{"type":"t","function":{"name":"f","description":"d","parameters":{},"name":"g"}}])"),
       false, "duplicate field `name`", "tools[0].function", R"("name")", 2},
      {"EscapedKeyFoundByPath", with_messages(R"([{"r\u006fle":false,"content":"x"}])"), false,
       "invalid type: boolean `false`, expected a string", "messages[0].role", "false"},

      // Text that is not JSON.
      {"EndsEarly", R"({"model":)", true, "EOF while parsing a value", "", ""},
      {"EmptyBody", "", true, "EOF while parsing a value", "", ""},
      {"EndsInsideObject", R"({"model":"m")", true, "EOF while parsing an object", "", ""},
      {"EndsInsideString", R"({"model":"m)", true, "EOF while parsing a string", "", ""},
      {"TrailingCharacters", R"({"model":"m","messages":[]} x)", true, "trailing characters", "",
       "x"},
      {"TrailingComma", R"({"model":"m","messages":[],})", true, "trailing comma", "", "}"},
      {"MissingComma", R"({"model":"m" "messages":[]})", true, "expected `,` or `}`", "",
       R"("messages")"},
      {"KeyNotAString", R"({model:"m"})", true, "key must be a string", "", "model"},
      {"MissingColon", R"({"model" "m"})", true, "expected `:`", "", R"("m")"},
      {"BadLiteral", with_member(R"("stream":tru)"), true, "expected ident", "", "}"},
      {"InvalidUtf8", "{\"model\":\"\xff\",\"messages\":[]}", true, "invalid unicode code point",
       "", "\xff"},
      {"OverlongUtf8", "{\"model\":\"\xc0\x80\",\"messages\":[]}", true,
       "invalid unicode code point", "", "\xc0"},
      {"ControlCharacterInString", "{\"model\":\"a\x01\",\"messages\":[]}", true,
       "control character (\\u0000-\\u001F) found while parsing a string", "", "\x01"},
      {"InvalidEscape", R"({"model":"\x","messages":[]})", true, "invalid escape", "", R"(x")"},
      {"LoneLeadingSurrogate", R"({"model":"\ud800","messages":[]})", true,
       "lone leading surrogate in hex escape", "", R"(","messages")"},
      {"LoneTrailingSurrogate", R"({"model":"\udc00","messages":[]})", true,
       "invalid unicode code point", "", R"(\udc00)"},
      {"NumberOutOfRange", with_member(R"("temperature":-1e400)"), true, "number out of range", "",
       "-1e400"},
      {"LeadingZero", with_member(R"("max_tokens":01)"), true, "invalid number", "", "1}"},
      {"NestedTooDeep", nested_parameters(2000), true, "recursion limit exceeded", "", "[", 1022},
  };
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return {line, offset - start + 1};
}

class ReadRequestRefuses : public testing::TestWithParam<RefuseCase> {};

TEST_P(ReadRequestRefuses, WithMessagePathAndPosition) {
  const auto& c = GetParam();
  std::size_t offset = c.body.size();
  if (!c.at.empty()) {
    offset = std::string::npos;
    for (std::size_t k = 0; k < c.occurrence; ++k) {
      offset = c.body.find(c.at, offset == std::string::npos ? 0 : offset + 1);
      ASSERT_NE(offset, std::string::npos) << "marker not in body";
    }
  }
  const auto [line, column] = line_column(c.body, offset);

  const auto r = read_request(c.body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().syntax, c.syntax);
  EXPECT_EQ(r.error().message, c.message);
  EXPECT_EQ(r.error().path, c.path);
  EXPECT_EQ(r.error().line, line);
  EXPECT_EQ(r.error().column, column);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ReadRequestRefuses, testing::ValuesIn(refuse_cases()),
                         testing_support::CaseName());

TEST(ReadRequestPosition, CountsLinesAndBytes) {
  // Columns count bytes; a CR before the line feed belongs to the line it ends.
  const std::string body =
      "{\r\n  \"model\": \"\xC3\xA9\",\r\n  \"messages\": [\n"
      "    {\"role\": \"user\", \"content\": \"hi\"},\n"
      "    {\"role\": [\"user\"], \"content\": \"x\"}\n  ]\n}";
  const auto r = read_request(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().path, "messages[1].role");
  EXPECT_EQ(r.error().line, 5u);
  EXPECT_EQ(r.error().column, 14u);
  EXPECT_EQ(r.error().display(),
            "messages[1].role: invalid type: sequence, expected a string at line 5 column 14");

  const auto eof = read_request("{\n  \"model\": \"m\",\n");
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(eof.error().syntax);
  EXPECT_EQ(eof.error().message, "EOF while parsing an object");
  EXPECT_EQ(eof.error().line, 3u);
  EXPECT_EQ(eof.error().column, 1u);
}

TEST(ReadRequestDepth, DeepestAcceptedNestingAndOneMore) {
  // Non-empty containers nest at most 1023 deep: the root, `tools`, the tool, `function`
  // and 1019 non-empty parameter arrays around an empty one. One more is refused.
  const auto ok = read_request(nested_parameters(1020));
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  ASSERT_TRUE((*ok->tools)[0].function && (*ok->tools)[0].function->parameters);
  EXPECT_EQ((*ok->tools)[0].function->parameters->json,
            std::string(1020, '[') + std::string(1020, ']'));

  const auto refused = read_request(nested_parameters(1021));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().syntax);
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace quellmir::types
