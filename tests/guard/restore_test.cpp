// Placeholders turned back into values: in whole answers, and in event streams where
// a placeholder is split at every byte position over two and three events.

#include "guard/restore.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard/json_strings.hpp"

namespace quellmir::guard {
namespace {

constexpr std::string_view kToken = "QMSECRET_ABCDEFGH2345";
// A value with characters that need escaping in JSON.
constexpr std::string_view kValue = "line1\n\"quoted\"\\end";

Lookup lookup() {
  return [](std::string_view p) -> std::optional<std::string> {
    if (p == kToken) return std::string(kValue);
    return std::nullopt;
  };
}

std::string content_event(std::string_view text, int choice = 0) {
  return R"(data: {"id":"c1","choices":[{"index":)" + std::to_string(choice) +
         R"(,"delta":{"content":")" + encode_json_string(text) + "\"}}]}\n\n";
}

std::string args_event(std::string_view raw_args) {
  return R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" +
         encode_json_string(raw_args) + "\"}}]}}]}\n\n";
}

constexpr std::string_view kEnd =
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";

std::string run(StreamRestorer& r, const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += r.feed(c);
  return out + r.finish();
}

TEST(RestoreBody, ContentAndArgumentsEscapedForWhereTheyStand) {
  const std::string args = R"({"key":")" + std::string(kToken) + R"("})";
  const std::string body = R"({"choices":[{"message":{"content":"use )" + std::string(kToken) +
                           R"( now","tool_calls":[{"function":{"name":"f","arguments":")" +
                           encode_json_string(args) + R"("}}]}}],"other":"QMSECRET_ZZZZZZZZZZZZ"})";
  std::uint64_t restored = 0;
  const auto out = restore_body(body, lookup(), restored);
  ASSERT_TRUE(out);
  EXPECT_EQ(restored, 2u);
  const std::string want_args = R"({"key":")" + encode_json_string(kValue) + R"("})";
  EXPECT_EQ(*out, R"({"choices":[{"message":{"content":"use )" + encode_json_string(kValue) +
                      R"( now","tool_calls":[{"function":{"name":"f","arguments":")" +
                      encode_json_string(want_args) + R"("}}]}}],"other":"QMSECRET_ZZZZZZZZZZZZ"})");
}

TEST(RestoreBody, NothingToRestoreKeepsTheBody) {
  std::uint64_t restored = 0;
  EXPECT_FALSE(restore_body(R"({"content":"QMSECRET_ZZZZZZZZZZZZ and QMSECRET_"})", lookup(), restored));
  EXPECT_FALSE(restore_body(R"({"content":"plain"})", lookup(), restored));
  EXPECT_EQ(restored, 0u);
}

// The text of a value cut into pieces at `cuts`, with the placeholder at `at` taken out
// of the pieces after the one where it begins and the value put there in its place.
std::vector<std::string> expected_pieces(const std::string& text, std::size_t at, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> out;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(text.size());
  for (const std::size_t to : ends) {
    std::string piece;
    for (std::size_t i = from; i < to; ++i) {
      if (i == at) piece += kValue;
      if (i >= at && i < at + kToken.size()) continue;
      piece += text[i];
    }
    out.push_back(piece);
    from = to;
  }
  return out;
}

std::string stream_of(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += content_event(p);
  return s + std::string(kEnd);
}

std::vector<std::string> cut(const std::string& text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (const std::size_t c : cuts) {
    out.push_back(text.substr(from, c - from));
    from = c;
  }
  out.push_back(text.substr(from));
  return out;
}

TEST(StreamRestorer, PlaceholderSplitAtEveryPositionOverTwoEvents) {
  const std::string text = "key: " + std::string(kToken) + " done";
  const std::size_t at = 5;
  for (std::size_t c = 1; c < text.size(); ++c) {
    StreamRestorer r(lookup());
    const std::string out = run(r, {stream_of(cut(text, {c}))});
    EXPECT_EQ(out, stream_of(expected_pieces(text, at, {c}))) << "cut at " << c;
    EXPECT_EQ(r.restored(), 1u) << "cut at " << c;
  }
}

TEST(StreamRestorer, PlaceholderSplitAtEveryPairOfPositionsOverThreeEvents) {
  const std::string text = "Q" + std::string(kToken) + "Q";
  for (std::size_t a = 1; a < text.size(); ++a) {
    for (std::size_t b = a + 1; b < text.size(); ++b) {
      StreamRestorer r(lookup());
      // Fed one byte at a time: event boundaries need not match chunk boundaries.
      const std::string in = stream_of(cut(text, {a, b}));
      std::vector<std::string> bytes;
      for (const char ch : in) bytes.emplace_back(1, ch);
      EXPECT_EQ(run(r, bytes), stream_of(expected_pieces(text, 1, {a, b}))) << a << "," << b;
    }
  }
}

TEST(StreamRestorer, SplitToolCallArgumentsAreEscapedTwice) {
  const std::string head = R"({"path":")";
  const std::string tail = R"("})";
  StreamRestorer r(lookup());
  const std::string out = run(r, {args_event(head + "QMSECRET_ABC"), args_event("DEFGH2345" + tail), std::string(kEnd)});
  EXPECT_EQ(out, args_event(head + encode_json_string(kValue)) + args_event(tail) + std::string(kEnd));
}

TEST(StreamRestorer, StreamWithoutPlaceholderIsByteExact) {
  // Texts that end like the start of a placeholder, another choice in between, an
  // unknown placeholder and a last event without its blank line.
  const std::string in = content_event("Hello Q") + content_event("x", 1) + content_event("MSEC") +
                         content_event("RET is not") + content_event("QMSECRET_") +
                         content_event("ZZZZZZZZZZZZ") + "event: ping\n\n" + content_event("QM") +
                         std::string(kEnd) + "data: {\"partial\":\"QMS";
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, in.size()}) {
    StreamRestorer r(lookup());
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < in.size(); i += step) chunks.push_back(in.substr(i, step));
    EXPECT_EQ(run(r, chunks), in) << step;
    EXPECT_EQ(r.restored(), 0u);
  }
}

TEST(StreamRestorer, HeldEventsAreBounded) {
  // A value that stops at a placeholder's beginning while other choices keep streaming:
  // the events go out once the bound is passed, not at the end.
  StreamRestorer r(lookup());
  std::string out = r.feed(content_event("QMSECRET_AB"));
  for (int i = 0; i < 300; ++i) out += r.feed(content_event("x", 1));
  EXPECT_FALSE(out.empty());
  out += r.finish();
  std::string want = content_event("QMSECRET_AB");
  for (int i = 0; i < 300; ++i) want += content_event("x", 1);
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace quellmir::guard
