#include "pipeline/compression.hpp"

#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace quellmir::pipeline {
namespace {

using types::ChatMessage;
using types::Role;
using types::text_message;

// `make(i)` for i in [from, to], each line ended by `eol`.
std::string lines(int from, int to, const std::function<std::string(int)>& make,
                  std::string_view eol = "\n") {
  std::string s;
  for (int i = from; i <= to; ++i) {
    s += make(i);
    s += eol;
  }
  return s;
}

std::string log_line(int i) { return "[INFO] worker " + std::to_string(i) + " started"; }
std::string code_line(int i) { return "int v" + std::to_string(i) + " = " + std::to_string(i) + ";"; }
std::string path_line(int i) { return "./src/file" + std::to_string(i) + ".cpp"; }
std::string prose_line(int i) { return "This is sentence number " + std::to_string(i) + " of my notes."; }
std::string numbered_line(int i) { return std::to_string(i) + " | let x" + std::to_string(i) + " = 1;"; }

// A unified diff of one file with `hunks` hunks of three lines each.
std::string diff_file(std::string_view name, int hunks) {
  std::string s = fmt::format("diff --git a/{0} b/{0}\nindex 1111111..2222222 100644\n--- a/{0}\n+++ b/{0}\n", name);
  for (int h = 1; h <= hunks; ++h) {
    s += fmt::format("@@ -{0},2 +{0},2 @@ fn f{1}()\n context {1}\n-old {1}\n+new {1}\n", h * 10, h);
  }
  return s;
}

std::string diff_hunks(int from, int to) {
  std::string s;
  for (int h = from; h <= to; ++h) {
    s += fmt::format("@@ -{0},2 +{0},2 @@ fn f{1}()\n context {1}\n-old {1}\n+new {1}\n", h * 10, h);
  }
  return s;
}

// The reported fault: a traceback with the error under it and the question last.
const std::string kTraceback =
    "I get this error when I run the server:\n"
    "Traceback (most recent call last):\n" +
    lines(1, 11,
          [](int i) {
            return "  File \"/srv/app/module" + std::to_string(i) + ".py\", line " + std::to_string(i * 7) +
                   ", in handler\n    result = step" + std::to_string(i) + "(request)";
          }) +
    "KeyError: 'user_id'\n"
    "Why does this happen and how do I fix it?";

config::TextCompressionConfig with(std::uint64_t listing, std::uint64_t per_file, std::uint64_t hunks,
                                   bool sizes = true, bool timestamps = false) {
  config::TextCompressionConfig s;
  s.max_files_in_listing = listing;
  s.max_lines_per_file = per_file;
  s.max_diff_hunks = hunks;
  s.include_file_sizes = sizes;
  s.include_timestamps = timestamps;
  return s;
}

struct Case {
  const char* name;
  config::TextCompressionConfig settings;
  std::string input;
  std::optional<std::string> expected;  // nullopt: sent unchanged
};

class CompressText : public testing::TestWithParam<Case> {};

TEST_P(CompressText, CutsBlocksKeepsProse) {
  const auto& c = GetParam();
  const auto out = compress_text(c.settings, c.input);
  if (!c.expected) {
    EXPECT_EQ(out, std::nullopt) << *out;
  } else {
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, *c.expected);
  }
}

const config::TextCompressionConfig kDefaults;

INSTANTIATE_TEST_SUITE_P(
    Table, CompressText,
    testing::Values(
        Case{"EmptyText", kDefaults, "", std::nullopt},
        // Prose is never cut, whatever its length.
        Case{"LongProseUnchanged", kDefaults, lines(1, 500, prose_line), std::nullopt},
        Case{"LogAtLimitUnchanged", kDefaults, "Log:\n" + lines(1, 50, log_line), std::nullopt},
        // 60 lines at 50: a quarter (12) from the head, 38 from the tail.
        Case{"LogOverLimitTailWeighted", kDefaults, "Log:\n" + lines(1, 60, log_line) + "What broke?",
             "Log:\n" + lines(1, 12, log_line) + "[\u2026 10 lines of the log cut \u2026]\n" +
                 lines(23, 60, log_line) + "What broke?"},
        Case{"TracebackUnderLimitUnchanged", kDefaults, kTraceback, std::nullopt},
        // The reported fault, at a small limit: the question and the error survive.
        Case{"TracebackKeepsErrorAndQuestion", with(20, 8, 10), kTraceback,
             "I get this error when I run the server:\n"
             "Traceback (most recent call last):\n"
             "  File \"/srv/app/module1.py\", line 7, in handler\n"
             "[\u2026 16 lines of the log cut \u2026]\n"
             "    result = step9(request)\n" +
                 lines(10, 11,
                       [](int i) {
                         return "  File \"/srv/app/module" + std::to_string(i) + ".py\", line " +
                                std::to_string(i * 7) + ", in handler\n    result = step" + std::to_string(i) +
                                "(request)";
                       }) +
                 "KeyError: 'user_id'\nWhy does this happen and how do I fix it?"},
        Case{"CodeFenceAtLimitUnchanged", with(20, 4, 10), "See:\n```cpp\n" + lines(1, 4, code_line) + "```\nok",
             std::nullopt},
        Case{"CodeFenceOverLimitKeepsFences", with(20, 4, 10),
             "See:\n```cpp\n" + lines(1, 9, code_line) + "```\nWhy is v5 unused?",
             "See:\n```cpp\n" + lines(1, 2, code_line) + "[\u2026 5 lines of the code block cut \u2026]\n" +
                 lines(8, 9, code_line) + "```\nWhy is v5 unused?"},
        // A fence that is never closed runs to the end of the text.
        Case{"UnclosedFence", with(20, 2, 10), "```\n" + lines(1, 5, code_line),
             "```\n" + code_line(1) + "\n[\u2026 3 lines of the code block cut \u2026]\n" + code_line(5) + "\n"},
        Case{"NumberedFileOverLimit", with(20, 4, 10), lines(1, 10, numbered_line) + "Refactor this.",
             lines(1, 2, numbered_line) + "[\u2026 6 lines of the file cut \u2026]\n" + lines(9, 10, numbered_line) +
                 "Refactor this."},
        Case{"ListingAtLimitUnchanged", with(5, 50, 10), lines(1, 5, path_line), std::nullopt},
        Case{"ListingOverLimit", with(4, 50, 10), "Files:\n" + lines(1, 9, path_line) + "Which are tests?",
             "Files:\n" + lines(1, 2, path_line) + "[\u2026 5 lines of the listing cut \u2026]\n" +
                 lines(8, 9, path_line) + "Which are tests?"},
        Case{"TreeListingOverLimit", with(2, 50, 10),
             ".\n\u251c\u2500\u2500 a\n\u251c\u2500\u2500 b\n\u251c\u2500\u2500 c\n\u2514\u2500\u2500 d\n",
             ".\n\u251c\u2500\u2500 a\n[\u2026 2 lines of the listing cut \u2026]\n\u2514\u2500\u2500 d\n"},
        // ls -l entries lose their date by default, and their size when asked.
        Case{"LsLongDropsTimestamps", kDefaults,
             "total 8\n-rw-r--r--  1 ana  staff  1234 Jan 31 12:00 main.cpp\n"
             "drwxr-xr-x  2 ana  staff    64 Feb  1  2024 my docs\n",
             "total 8\n-rw-r--r-- 1 ana staff 1234 main.cpp\ndrwxr-xr-x 2 ana staff 64 my docs\n"},
        Case{"LsLongDropsSizesKeepsIsoDates", with(20, 50, 10, false, true),
             "-rw-r--r-- 1 ana staff 1234 2024-01-31 12:00 a.txt\nlrwxrwxrwx 1 ana staff 5 2024-01-31 12:00 l -> a.txt\n",
             "-rw-r--r-- 1 ana staff 2024-01-31 12:00 a.txt\nlrwxrwxrwx 1 ana staff 2024-01-31 12:00 l -> a.txt\n"},
        Case{"LsLongFullIsoZoneDropped", kDefaults,
             "-rw-r--r-- 1 ana staff 9 2024-01-31 12:00:00.000000000 +0000 a.txt\n"
             "-rw-r--r-- 1 ana staff 9 2024-01-31 12:00:00.000000000 +0000 b.txt\n",
             "-rw-r--r-- 1 ana staff 9 a.txt\n-rw-r--r-- 1 ana staff 9 b.txt\n"},
        Case{"LsLongKeptWhenBothIncluded", with(20, 50, 10, true, true),
             "-rw-r--r--  1 ana  staff  1234 Jan 31 12:00 main.cpp\n", std::nullopt},
        Case{"DiffAtLimitUnchanged", with(20, 50, 3), diff_file("a.py", 3) + "Review please.", std::nullopt},
        // Each file keeps its header; 5 hunks at 2: the first and the last stay.
        Case{"DiffHunksOverLimitPerFile", with(20, 50, 2),
             "Review:\n" + diff_file("a.py", 5) + diff_file("b.py", 1) + "Looks right?",
             "Review:\n" + diff_file("a.py", 1) + "[\u2026 12 lines (3 hunks) of the diff cut \u2026]\n" +
                 diff_hunks(5, 5) + diff_file("b.py", 1) + "Looks right?"},
        Case{"FencedDiffHunksCut", with(20, 50, 1), "```diff\n" + diff_file("a.py", 3) + "```\n",
             "```diff\n" + diff_file("a.py", 1) + "[\u2026 8 lines (2 hunks) of the diff cut \u2026]\n```\n"},
        // A new file's single long hunk is cut like file contents.
        Case{"LongHunkCutLikeAFile", with(20, 2, 10),
             "--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,5 @@\n+1\n+2\n+3\n+4\n+5\n",
             "--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,5 @@\n+1\n[\u2026 3 lines of the hunk cut \u2026]\n+5\n"},
        Case{"CrLfKept", with(20, 4, 10), "Log:\r\n" + lines(1, 8, log_line, "\r\n") + "Why?\r\n",
             "Log:\r\n" + log_line(1) + "\r\n[\u2026 4 lines of the log cut \u2026]\r\n" +
                 lines(6, 8, log_line, "\r\n") + "Why?\r\n"},
        Case{"CrLfTextWithoutBlocksUnchanged", kDefaults, lines(1, 80, prose_line, "\r\n"), std::nullopt},
        Case{"MixedBlocks", with(2, 4, 10),
             "Here is the log:\n" + lines(1, 6, log_line) + "\nand the code:\n```\n" + lines(1, 6, code_line) +
                 "```\nand the files:\n" + lines(1, 4, path_line) + "\nWhat is wrong?\n",
             "Here is the log:\n" + log_line(1) + "\n[\u2026 2 lines of the log cut \u2026]\n" +
                 lines(4, 6, log_line) + "\nand the code:\n```\n" + lines(1, 2, code_line) +
                 "[\u2026 2 lines of the code block cut \u2026]\n" + lines(5, 6, code_line) +
                 "```\nand the files:\n" + path_line(1) + "\n[\u2026 2 lines of the listing cut \u2026]\n" +
                 path_line(4) + "\n\nWhat is wrong?\n"},
        // Limits of zero leave only the notice.
        Case{"ZeroLimits", with(0, 0, 0), lines(1, 3, log_line) + "Why?",
             "[\u2026 3 lines of the log cut \u2026]\nWhy?"}),
    quellmir::testing_support::CaseName());

ChatMessage with_parts(std::vector<types::ContentPart> parts) {
  ChatMessage m;
  m.role = Role::User;
  m.content.value = std::move(parts);
  return m;
}

types::ContentPart image(std::string url) {
  return types::ImagePart{types::ImageUrl{std::move(url), "high"}};
}

TEST(CompressContext, UserTextsCompressedImagesInPlaceOtherRolesUnchanged) {
  const auto settings = with(20, 4, 10);
  const std::string long_log = "Log:\n" + lines(1, 8, log_line);
  const std::string cut_log = "Log:\n" + log_line(1) + "\n[\u2026 4 lines of the log cut \u2026]\n" +
                              lines(6, 8, log_line);

  ChatMessage user = text_message(Role::User, long_log);
  user.name = "dev";
  user.extra = R"(,"x":1)";
  ChatMessage tool = text_message(Role::Tool, long_log);
  tool.tool_call_id = "call_1";
  const std::vector<ChatMessage> input = {
      text_message(Role::System, long_log),
      user,
      text_message(Role::Assistant, long_log),
      tool,
      with_parts({image("a.png"), types::TextPart{long_log}, image("b.png"), types::TextPart{"Why?"},
                  types::OtherPart{"input_audio", {R"({"type":"input_audio"})"}}}),
      with_parts({image("only.png")}),
      text_message(Role::User, "short question?"),
  };

  ChatMessage cut_user = user;
  cut_user.content.value = cut_log;
  const std::vector<ChatMessage> expected = {
      input[0],
      cut_user,
      input[2],
      input[3],
      with_parts({image("a.png"), types::TextPart{cut_log}, image("b.png"), types::TextPart{"Why?"},
                  types::OtherPart{"input_audio", {R"({"type":"input_audio"})"}}}),
      input[5],
      input[6],
  };
  EXPECT_EQ(compress_context(settings, input), expected);
  std::vector<ChatMessage> owned = input;
  EXPECT_EQ(compress_context(settings, std::move(owned)), expected);
}

}  // namespace
}  // namespace quellmir::pipeline
