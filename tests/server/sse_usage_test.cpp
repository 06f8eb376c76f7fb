// The event-stream usage scanner fed chunk by chunk: which lines report usage, how
// lines split across chunks are joined, and the bound on an unterminated line.

#include "server/sse_usage.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace quellmir::server {
namespace {

using Found = std::vector<StreamUsage>;

Found scan(const std::vector<std::string>& chunks, SseUsageScanner& scanner) {
  Found found;
  for (const auto& c : chunks) scanner.feed(c, [&](StreamUsage u) { found.push_back(u); });
  return found;
}

Found scan(const std::vector<std::string>& chunks) {
  SseUsageScanner scanner;
  return scan(chunks, scanner);
}

constexpr std::string_view kUsage73 =
    R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})";

std::string usage_line(std::string_view prompt, std::string_view completion) {
  return std::string(R"(data: {"usage":{"prompt_tokens":)") + std::string(prompt) +
         R"(,"completion_tokens":)" + std::string(completion) + "}}";
}

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  Found expected;
};

const Case kCases[] = {
    {"UsageLine", {std::string(kUsage73) + "\n\n"}, {{7, 3}}},
    {"CrLfLineEnd", {std::string(kUsage73) + "\r\n\r\n"}, {{7, 3}}},
    {"CrLfSplitBetweenCrAndLf", {std::string(kUsage73) + "\r", "\n"}, {{7, 3}}},
    {"DataLineSplitAcrossChunks",
     {R"(data: {"usage":{"prompt_t)", R"(okens":7,"completion_tokens":3}})", "\n"},
     {{7, 3}}},
    {"PrefixSplitInsideDataWord", {"da", R"(ta: {"usage":{"prompt_tokens":7,"completion_tokens":3}})" "\n"},
     {{7, 3}}},
    {"UnterminatedLineIsNotCounted", {std::string(kUsage73)}, {}},
    {"Done", {"data: [DONE]\n\n"}, {}},
    {"NoBlankAfterColon", {R"(data:{"usage":{"prompt_tokens":7,"completion_tokens":3}})" "\n"}, {}},
    {"OtherFieldsAndComments",
     {"event: usage\nid: 4\n: " + std::string(kUsage73) + "\nretry: 10\n\n"},
     {}},
    {"ZeroAndZero", {usage_line("0", "0") + "\n"}, {}},
    {"ZeroPromptCounts", {usage_line("0", "1") + "\n"}, {{0, 1}}},
    {"OnlyCompletion", {R"(data: {"usage":{"completion_tokens":3}})" "\n"}, {}},
    {"OnlyPrompt", {R"(data: {"usage":{"prompt_tokens":7}})" "\n"}, {}},
    {"NegativeCount", {usage_line("-7", "3") + "\n"}, {}},
    {"FractionalCount", {usage_line("7.5", "3") + "\n"}, {}},
    {"IntegralFractionIsStillAFraction", {usage_line("7.0", "3") + "\n"}, {}},
    {"StringCount", {usage_line("\"7\"", "3") + "\n"}, {}},
    {"NullCount", {usage_line("null", "3") + "\n"}, {}},
    {"LargestCount", {usage_line("18446744073709551615", "1") + "\n"}, {{18446744073709551615u, 1}}},
    {"CountBeyond64Bits", {usage_line("18446744073709551616", "1") + "\n"}, {}},
    {"UsageNotAnObject", {R"(data: {"usage":[7,3]})" "\n"}, {}},
    {"UsageNestedDeeper", {R"(data: {"x":{"usage":{"prompt_tokens":7,"completion_tokens":3}}})" "\n"}, {}},
    {"PayloadNotJson", {R"(data: {"usage":{"prompt_tokens":7,"completion_tokens":3})" "\n"}, {}},
    {"TwoJsonValues", {usage_line("7", "3") + " {}\n"}, {}},
    // The key spelled with an escape is still the key "usage".
    {"EscapedKey", {R"(data: {"\u0075sage":{"prompt_tokens":7,"completion_tokens":3}})" "\n"}, {{7, 3}}},
    {"EscapedCountKey", {R"(data: {"usage":{"prompt_tokens":7,"completion_\u0074okens":3}})" "\n"}, {{7, 3}}},
    // Cumulative usage repeated by the upstream is counted once per event line.
    {"EveryUsageLineCounts",
     {usage_line("5", "1") + "\n\n" + usage_line("7", "3") + "\n\ndata: [DONE]\n\n"},
     {{5, 1}, {7, 3}}},
    {"TwoLinesInOneChunkAfterAHeldOne",
     {"data: {\"usage\":{\"prompt_tokens\":1,", "\"completion_tokens\":2}}\n" + usage_line("3", "4") + "\n"},
     {{1, 2}, {3, 4}}},
    {"CrOnlyIsNoLineEnd", {usage_line("7", "3") + "\r" + usage_line("1", "1") + "\n"}, {}},
    {"EmptyChunksChangeNothing", {"", std::string(kUsage73), "", "\n", ""}, {{7, 3}}},
};

class SseUsageCases : public ::testing::TestWithParam<Case> {};

TEST_P(SseUsageCases, ReportsTheUsageOfEachLine) {
  const Case& c = GetParam();
  EXPECT_EQ(scan(c.chunks), c.expected);
  // The same bytes in one chunk and byte by byte give the same answer.
  std::string all;
  for (const auto& chunk : c.chunks) all += chunk;
  EXPECT_EQ(scan({all}), c.expected);
  std::vector<std::string> bytes;
  for (char ch : all) bytes.emplace_back(1, ch);
  EXPECT_EQ(scan(bytes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SseUsageCases, ::testing::ValuesIn(kCases), testing_support::CaseName{});

TEST(SseUsageScanner, EverySplitOfAStreamFindsTheUsageOnceWhenItsLineEnds) {
  const std::string head = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\r\n\r\n";
  const std::string usage = std::string(kUsage73) + "\r\n";
  const std::string tail = "\r\ndata: [DONE]\r\n\r\n";
  const std::string all = head + usage + tail;
  const std::size_t usage_end = head.size() + usage.size();  // just past its LF
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    SseUsageScanner scanner;
    Found found = scan({all.substr(0, cut)}, scanner);
    // Reported exactly when the usage line's LF is in the first piece.
    EXPECT_EQ(found.size(), cut >= usage_end ? 1u : 0u) << "cut at " << cut;
    const Found rest = scan({all.substr(cut)}, scanner);
    found.insert(found.end(), rest.begin(), rest.end());
    EXPECT_EQ(found, (Found{{7, 3}})) << "cut at " << cut;
  }
  // Every pair of cuts inside the usage line (three pieces).
  for (std::size_t a = head.size(); a <= usage_end; ++a) {
    for (std::size_t b = a; b <= usage_end; ++b) {
      ASSERT_EQ(scan({all.substr(0, a), all.substr(a, b - a), all.substr(b)}), (Found{{7, 3}}))
          << "cuts at " << a << " and " << b;
    }
  }
}

TEST(SseUsageLine, KeyIsFoundAtEveryPositionInThePayload) {
  // The key, spelled plainly or with an escape in any letter, anywhere in the payload.
  for (const std::string_view key : {"usage", "\\u0075sage", "usag\\u0065"}) {
    for (std::size_t pad = 0; pad < 48; ++pad) {
      const std::string line = "data: {\"p\":\"" + std::string(pad, 'u') + "\",\"" + std::string(key) +
                               "\":{\"prompt_tokens\":7,\"completion_tokens\":3}}";
      EXPECT_EQ(line_usage(line), (StreamUsage{7, 3})) << line;
      // Without its key the same line reports nothing.
      std::string renamed = line;
      renamed.replace(renamed.find(key), key.size(), "usagf");
      EXPECT_EQ(line_usage(renamed), std::nullopt) << renamed;
    }
  }
}

// A usage line padded to exactly `length` bytes (without its line end).
std::string padded_usage_line(std::size_t length) {
  const std::string head = R"(data: {"usage":{"prompt_tokens":7,"completion_tokens":3},"pad":")";
  const std::string end = "\"}";
  return head + std::string(length - head.size() - end.size(), 'x') + end;
}

struct BoundCase {
  const char* name;
  std::size_t line_length;
  std::size_t first_piece;  // the unterminated line arrives as this piece and the rest
  bool kept;
};

const BoundCase kBoundCases[] = {
    {"LimitInOneChunk", kMaxPartialLine, kMaxPartialLine, true},
    {"LimitGrownAcrossChunks", kMaxPartialLine, 1000, true},
    {"OneOverInOneChunk", kMaxPartialLine + 1, kMaxPartialLine + 1, false},
    {"OneOverGrownAcrossChunks", kMaxPartialLine + 1, 1000, false},
    {"OneOverWhenTheLastByteArrives", kMaxPartialLine + 1, kMaxPartialLine, false},
};

class SseUsageBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(SseUsageBound, UnterminatedRestIsKeptUpToTheLimit) {
  const BoundCase& c = GetParam();
  const std::string line = padded_usage_line(c.line_length);
  SseUsageScanner scanner;
  Found found = scan({line.substr(0, c.first_piece), line.substr(c.first_piece)}, scanner);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(scanner.buffered(), c.kept ? c.line_length : 0u);
  EXPECT_LE(scanner.buffered(), kMaxPartialLine);

  // The line end, then a later usage line in the same chunk.
  const Found later = scan({"\n" + usage_line("1", "2") + "\n"}, scanner);
  found.insert(found.end(), later.begin(), later.end());
  EXPECT_EQ(found, c.kept ? (Found{{7, 3}, {1, 2}}) : (Found{{1, 2}}));
  EXPECT_EQ(scanner.buffered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, SseUsageBound, ::testing::ValuesIn(kBoundCases), testing_support::CaseName{});

TEST(SseUsageScanner, LongCompleteLinesAreReadAndHeldMemoryStaysBounded) {
  SseUsageScanner scanner;
  // A complete line far over the bound inside one chunk is still read.
  EXPECT_EQ(scan({padded_usage_line(300'000) + "\n"}, scanner), (Found{{7, 3}}));
  // An endless line without LF, fed in pieces, never holds more than the bound.
  const std::string piece(4096, 'y');
  for (int i = 0; i < 64; ++i) {
    scanner.feed(piece, [](StreamUsage) { ADD_FAILURE() << "no usage in filler"; });
    ASSERT_LE(scanner.buffered(), kMaxPartialLine);
  }
}

}  // namespace
}  // namespace quellmir::server

namespace quellmir::server {
namespace {

// A stream and what a client that did not ask for usage receives of it.
struct FilterCase {
  const char* name;
  std::string stream;
  std::string passed;
};

const std::string kDelta = R"(data: {"choices":[{"index":0,"delta":{"content":"usage"}}]})";
const std::string kUsageOnly =
    R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})";

std::vector<FilterCase> filter_cases() {
  return {
      {"UsageEventTakenOut", kDelta + "\n\n" + kUsageOnly + "\n\ndata: [DONE]\n\n",
       kDelta + "\n\ndata: [DONE]\n\n"},
      {"CrLfLines", kDelta + "\r\n\r\n" + kUsageOnly + "\r\n\r\ndata: [DONE]\r\n\r\n",
       kDelta + "\r\n\r\ndata: [DONE]\r\n\r\n"},
      {"NoSpaceAfterData", "data:{\"choices\":[],\"usage\":{}}\n\nx\n", "x\n"},
      {"UsageWithChoicesKept",
       R"(data: {"choices":[{"index":0,"delta":{}}],"usage":{"prompt_tokens":1}})"
       "\n\n",
       R"(data: {"choices":[{"index":0,"delta":{}}],"usage":{"prompt_tokens":1}})"
       "\n\n"},
      {"NullUsageKept", "data: {\"choices\":[],\"usage\":null}\n\n",
       "data: {\"choices\":[],\"usage\":null}\n\n"},
      {"OtherLinesOfTheEventKept", "event: x\n" + kUsageOnly + "\n\n", "event: x\n"},
      {"UnterminatedEndPassed", kDelta + "\n\ndata: {\"choi", kDelta + "\n\ndata: {\"choi"},
      {"ErrorBodyPassed", R"({"error":{"message":"usage limit"}})",
       R"({"error":{"message":"usage limit"}})"},
  };
}

class UsageEventFilterCases : public ::testing::TestWithParam<FilterCase> {};

// Whole, then cut at every offset into two pieces, then byte by byte.
TEST_P(UsageEventFilterCases, PassesEverythingButTheUsageEventWhateverTheSplit) {
  const auto& c = GetParam();
  const auto run = [&](const std::vector<std::string>& pieces) {
    UsageEventFilter f;
    std::string out;
    for (const auto& p : pieces) out += f.filter(p);
    return out + f.finish();
  };
  EXPECT_EQ(run({c.stream}), c.passed);
  for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
    EXPECT_EQ(run({c.stream.substr(0, cut), c.stream.substr(cut)}), c.passed) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (const char ch : c.stream) bytes.emplace_back(1, ch);
  EXPECT_EQ(run(bytes), c.passed);
}

INSTANTIATE_TEST_SUITE_P(Table, UsageEventFilterCases, ::testing::ValuesIn(filter_cases()),
                         testing_support::CaseName{});

TEST(UsageEventFilter, ALineLongerThanTheBoundPassesUnreadAndNothingMoreIsHeld) {
  UsageEventFilter f(16);
  const std::string long_line = "data: " + std::string(40, 'x');
  std::string out = f.filter(long_line.substr(0, 10));
  EXPECT_EQ(out, "");
  out += f.filter(long_line.substr(10));  // past the bound: everything so far goes out
  EXPECT_EQ(out, long_line);
  EXPECT_EQ(f.filter("\n" + kUsageOnly + "\n\n"), "\n");
  EXPECT_EQ(f.finish(), "");
}

}  // namespace
}  // namespace quellmir::server
