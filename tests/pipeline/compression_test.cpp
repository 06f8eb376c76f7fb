/*
 * Checks how text is cut to a line limit, first on bare strings and then on whole conversations.
 * The table settles what counts as a line and how cut text looks. The conversation tests build
 * messages of several roles and content forms, run them through compress_context and compare the
 * results in order, so they also show what must stay as it was.
 */
#include "pipeline/compression.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace quellmir::pipeline {
namespace {

using types::ChatMessage;
using types::Role;
using types::text_message;

// "l1\nl2\n…\nlN", with `end` after the last line.
std::string numbered_lines(int n, std::string_view end = "") {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) s += '\n';
    s += 'l';
    s += std::to_string(i);
  }
  // Only the last line gets this ending; the lines before it are still joined by plain feeds.
  s += end;
  return s;
}

struct TruncateCase {
  const char* name;
  std::string text;
  std::uint64_t max_lines;
  std::string expected;
};

class TruncateLines : public testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateLines, KeepsOrCuts) {
  const auto& c = GetParam();
  EXPECT_EQ(truncate_lines(c.text, c.max_lines), c.expected);
}

// A feed ends a line, and text after the last feed counts as one more line only if there is some:
// "a\nb\n" has two lines, "a\nb\n\n" three and "" none. Text within the limit comes back byte for
// byte. Cut text gets the header, and each kept line then ends in a plain feed, with at most one
// carriage return removed before it: "a\r\r\nb\nc" at limit 1 keeps "a\r\n".
INSTANTIATE_TEST_SUITE_P(
    Table, TruncateLines,
    testing::Values(
        TruncateCase{"EmptyHasNoLines", "", 0, ""},
        TruncateCase{"AtLimitUnchanged", numbered_lines(20), 20, numbered_lines(20)},
        TruncateCase{"OneOverLimit", numbered_lines(21), 20,
                     "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20, "\n")},
        TruncateCase{"LimitZero", "only", 0, "[Output truncated: 1 lines -> showing first 0]\n"},
        TruncateCase{"EmptyMiddleLineCounts", "a\n\nb", 2,
                     "[Output truncated: 3 lines -> showing first 2]\na\n\n"},
        TruncateCase{"EmptyMiddleLineKept", "a\n\nb", 3, "a\n\nb"},
        TruncateCase{"TrailingFeedAddsNoLine", "a\nb\n", 2, "a\nb\n"},
        TruncateCase{"TwoTrailingFeedsAddOneLine", "a\nb\n\n", 2,
                     "[Output truncated: 3 lines -> showing first 2]\na\nb\n"},
        TruncateCase{"OnlyFeeds", "\n\n\n", 1, "[Output truncated: 3 lines -> showing first 1]\n\n"},
        TruncateCase{"CrLfUnchangedWhenKept", "a\r\nb\r\n", 2, "a\r\nb\r\n"},
        TruncateCase{"CrLfCutToLf", "a\r\nb\r\nc\r\n", 2,
                     "[Output truncated: 3 lines -> showing first 2]\na\nb\n"},
        TruncateCase{"LoneCrStaysInLine", "a\rb\nc\nd", 2,
                     "[Output truncated: 3 lines -> showing first 2]\na\rb\nc\n"},
        TruncateCase{"OnlyOneCrRemoved", "a\r\r\nb\nc", 1,
                     "[Output truncated: 3 lines -> showing first 1]\na\r\n"},
        TruncateCase{"CrAtEndIsNoLineEnd", "a\nb\r", 1,
                     "[Output truncated: 2 lines -> showing first 1]\na\n"},
        TruncateCase{"HugeLimit", "a\nb\nc", std::numeric_limits<std::uint64_t>::max(), "a\nb\nc"}),
    quellmir::testing_support::CaseName());

// Stores the list as it is, even when empty, so the content has the part-list form before
// compression.
ChatMessage with_parts(std::vector<types::ContentPart> parts) {
  ChatMessage m;
  m.role = Role::User;
  m.content.value = std::move(parts);
  return m;
}

types::ContentPart image(std::string url) {
  return types::ImagePart{types::ImageUrl{std::move(url), "high"}};
}

TEST(CompressContext, UserMessagesAreCutImagesKeptInPlaceOthersUnchanged) {
  const config::TextCompressionConfig settings;  // 20 lines
  // The line counts below sit just around this default, so a changed default stops the test here
  // instead of in a long mismatch.
  ASSERT_EQ(settings.max_files_in_listing, 20u);

  // The final feed adds no line, so this is 21 lines, one over the limit.
  ChatMessage long_user = text_message(Role::User, numbered_lines(21, "\r\n"));
  // These fields are filled in to show that replacing the content leaves the rest of the message
  // alone.
  long_user.name = "dev";
  long_user.tool_call_id = "call_1";
  long_user.tool_calls = std::vector<types::ToolCall>{{"call_1", "function", {"ls", "{}"}}};
  // At 40 lines this is well over the limit, so it stays whole only because of its role.
  ChatMessage tool = text_message(Role::Tool, numbered_lines(40));
  tool.tool_call_id = "call_1";
  ChatMessage assistant_parts;
  assistant_parts.role = Role::Assistant;
  assistant_parts.content.value =
      std::vector<types::ContentPart>{types::TextPart{numbered_lines(30)}, image("x.png")};

  // The expected list refers to these entries by index, so adding or moving one means changing
  // both lists.
  const std::vector<ChatMessage> input = {
      text_message(Role::System, numbered_lines(50)),
      long_user,
      assistant_parts,
      tool,
      with_parts({image("a.png"), types::TextPart{"a\nb"}, image("b.png"), types::TextPart{"c"}}),
      with_parts({image("only.png")}),
      // With an image, each text part is cut on its own and the image keeps its place;
      // parts of other types go as in the flattened form.
      with_parts({types::TextPart{numbered_lines(21)}, image("shot.png"),
                  types::OtherPart{"input_audio", {R"({"type":"input_audio"})"}}}),
      with_parts({}),
      text_message(Role::User, ""),
      text_message(Role::User, numbered_lines(20)),
      // Parts whose joined text is over the limit are cut after joining.
      with_parts({types::TextPart{numbered_lines(15)}, types::TextPart{numbered_lines(15)}}),
  };

  ChatMessage cut_user = text_message(
      Role::User, "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20, "\n"));
  cut_user.name = "dev";
  cut_user.tool_call_id = "call_1";
  cut_user.tool_calls = long_user.tool_calls;
  // Input[4] keeps its part-list form because it holds images and no text over the limit. Without
  // an image the parts collapse to plain text, so the empty list becomes "". The audio part leaves
  // nothing behind. In the last entry the two texts are joined by a feed, giving 15 + 15 = 30
  // lines; without that feed l15 and l1 would merge and make 29. The first 20 are then l1 to l15
  // followed by l1 to l5.
  const std::vector<ChatMessage> expected = {
      input[0],
      cut_user,
      input[2],
      input[3],
      input[4],
      input[5],
      with_parts({types::TextPart{"[Output truncated: 21 lines -> showing first 20]\n" +
                                  numbered_lines(20, "\n")},
                  image("shot.png")}),
      text_message(Role::User, ""),
      text_message(Role::User, ""),
      text_message(Role::User, numbered_lines(20)),
      text_message(Role::User, "[Output truncated: 30 lines -> showing first 20]\n" +
                                   numbered_lines(15, "\n") + numbered_lines(5, "\n")),
  };

  EXPECT_EQ(compress_context(settings, input), expected);
  // The second call gets an rvalue and must give the same result; moving a copy leaves the input
  // intact.
  std::vector<ChatMessage> owned = input;
  EXPECT_EQ(compress_context(settings, std::move(owned)), expected);
}

TEST(CompressContext, LimitComesFromSettings) {
  config::TextCompressionConfig settings;
  // With a limit of 0 even "x", a single line, is over, so only the header remains.
  settings.max_files_in_listing = 0;
  const auto out = compress_context(settings, {text_message(Role::User, "x"),
                                               text_message(Role::Assistant, "y")});
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], text_message(Role::User, "[Output truncated: 1 lines -> showing first 0]\n"));
  EXPECT_EQ(out[1], text_message(Role::Assistant, "y"));
}

}  // namespace
}  // namespace quellmir::pipeline
