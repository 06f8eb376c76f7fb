#include "server/tool_names.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.hpp"
#include "types/json.hpp"

namespace quellmir::server {
namespace {

struct NameCase {
  const char* name;
  std::string tool_name;
  bool strict;
};

class StrictName : public ::testing::TestWithParam<NameCase> {};

TEST_P(StrictName, MatchesThePattern) {
  EXPECT_EQ(is_strict_tool_name(GetParam().tool_name), GetParam().strict);
}

INSTANTIATE_TEST_SUITE_P(Table, StrictName,
                         ::testing::Values(NameCase{"Plain", "read_file", true},
                                           NameCase{"DashesDigits", "a-9_Z", true},
                                           NameCase{"Exactly64", std::string(64, 'a'), true},
                                           NameCase{"Over64", std::string(65, 'a'), false},
                                           NameCase{"Empty", "", false},
                                           NameCase{"Dotted", "fs.read", false},
                                           NameCase{"Slashed", "github/create_issue", false},
                                           NameCase{"NonAscii", "lire_fichi\xc3\xa9r", false}),
                         testing_support::CaseName());

types::Tool tool(std::string name, std::string description = "d") {
  types::Tool t;
  t.type = "function";
  t.function.emplace();
  t.function->name = std::move(name);
  t.function->description = std::move(description);
  return t;
}

std::vector<std::string> names(const types::ChatCompletionRequest& r) {
  std::vector<std::string> out;
  for (const auto& t : *r.tools) out.push_back(t.function ? t.function->name : "<none>");
  return out;
}

TEST(SanitizeTools, RenamesUniquelyEverywhereAndDropsExactDuplicates) {
  types::ChatCompletionRequest r;
  const std::string long_name = "mcp__server__" + std::string(60, 'x');
  r.tools = std::vector<types::Tool>{
      tool("fs.read"),
      tool("fs_read"),       // strict, and what fs.read would become: it keeps its name
      tool("fs.read"),       // an exact duplicate: sent once
      tool("fs/read", "e"),  // also becomes fs_read…: made unique
      tool(long_name),
      tool("ok_name"),
  };
  types::ToolChoiceObject choice;
  choice.type = "function";
  choice.function = types::ToolChoiceFunction{"fs/read", {}};
  r.tool_choice = choice;
  types::ChatMessage earlier = types::text_message(types::Role::Assistant, "");
  earlier.tool_calls = std::vector<types::ToolCall>{{"c1", "function", {"fs.read", "{}", {}}, {}},
                                                    {"c2", "function", {"ok_name", "{}", {}}, {}}};
  r.messages = {types::text_message(types::Role::User, "hi"), earlier};

  const ToolRenames renames = sanitize_tools(r);

  const std::string long_sent = "mcp__server__" + std::string(51, 'x');
  EXPECT_EQ(names(r), (std::vector<std::string>{"fs_read_2", "fs_read", "fs_read_3", long_sent, "ok_name"}));
  for (const auto& n : names(r)) EXPECT_TRUE(is_strict_tool_name(n)) << n;
  EXPECT_EQ(renames.names, (std::vector<std::pair<std::string, std::string>>{
                               {"fs_read_2", "fs.read"}, {"fs_read_3", "fs/read"}, {long_sent, long_name}}));
  EXPECT_EQ(std::get<types::ToolChoiceObject>(*r.tool_choice).function->name, "fs_read_3");
  EXPECT_EQ((*r.messages[1].tool_calls)[0].function.name, "fs_read_2");
  EXPECT_EQ((*r.messages[1].tool_calls)[1].function.name, "ok_name");
}

TEST(SanitizeTools, StrictToolsAndNoToolsAreLeftAlone) {
  types::ChatCompletionRequest r;
  r.tools = std::vector<types::Tool>{tool("a"), tool("b")};
  const auto before = r;
  EXPECT_TRUE(sanitize_tools(r).empty());
  EXPECT_EQ(r, before);
  types::ChatCompletionRequest none;
  EXPECT_TRUE(sanitize_tools(none).empty());
}

const ToolRenames kRenames{{{"fs_read_2", "fs.read"}, {"gh_issue", "github/\"issue\""}}};

TEST(RestoreToolNames, OnlyNameValuesThatWereRenamed) {
  const std::string answer =
      R"({"choices":[{"message":{"tool_calls":[{"id":"c","type":"function","function":{"name" : "fs_read_2","arguments":"{\"name\":\"fs_read_2\"}"}},)"
      R"({"function":{"name":"gh_issue"}},{"function":{"name":"other"}}]},"content":"fs_read_2"}]})";
  const std::string restored = restore_tool_names(kRenames, answer);
  EXPECT_EQ(restored,
            R"({"choices":[{"message":{"tool_calls":[{"id":"c","type":"function","function":{"name" : "fs.read","arguments":"{\"name\":\"fs_read_2\"}"}},)"
            R"({"function":{"name":"github/\"issue\""}},{"function":{"name":"other"}}]},"content":"fs_read_2"}]})");
  EXPECT_TRUE(types::parse_json(restored).has_value());
  EXPECT_EQ(restore_tool_names(ToolRenames{}, answer), answer);
}

// A stream whose first tool-call delta names the tool, cut at every byte offset.
TEST(ToolNameRestorer, RestoresWholeLinesWhereverTheBytesAreCut) {
  const std::string stream =
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"fs_read_2\",\"arguments\":\"\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{}\"}}]}}]}\n\n"
      "data: [DONE]";
  const std::string want = restore_tool_names(kRenames, stream);
  ASSERT_NE(want.find("\"name\":\"fs.read\""), std::string::npos);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    ToolNameRestorer r(kRenames);
    std::string got = r.feed(std::string_view(stream).substr(0, cut));
    got += r.feed(std::string_view(stream).substr(cut));
    got += r.finish();
    ASSERT_EQ(got, want) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace quellmir::server
