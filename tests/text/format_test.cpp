/*
 * Checks how floats and strings are written as JSON, and how text is quoted, clipped and cut for
 * logs. Tables and literals pin exact results, while generated inputs are compared with an
 * independent answer: from_chars reads floats back, and a plain escaper in this file predicts JSON
 * strings. The generators have fixed seeds, so a failing input comes up again on the next run. The
 * tests share no mutable state and can run in any order.
 */
#include "text/format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace quellmir::text {
namespace {

// The two forms differ on purpose: json keeps a mark of being a float and may use an exponent,
// plain does neither. So 1.0f is "1.0" against "1", and 1e-7f is "1e-7" against "0.0000001".
struct FloatCase {
  const char* name;
  float value;
  const char* json;
  const char* plain;
};

class FloatForms : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatForms, JsonAndPlain) {
  const auto& c = GetParam();
  std::string out;
  append_json_f32(out, c.value);
  EXPECT_EQ(out, c.json);
  EXPECT_EQ(plain_f32(c.value), c.plain);
}

// The expected digits are the shortest that still identify the float: 0.123456789 narrowed to
// float needs only 0.12345679.
INSTANTIATE_TEST_SUITE_P(
    Table, FloatForms,
    testing::Values(FloatCase{"Zero", 0.0f, "0.0", "0"}, FloatCase{"One", 1.0f, "1.0", "1"},
                    FloatCase{"PointSeven", 0.7f, "0.7", "0.7"},
                    FloatCase{"NarrowedDouble", static_cast<float>(0.123456789), "0.12345679",
                              "0.12345679"},
                    FloatCase{"PointEightFive", 0.85f, "0.85", "0.85"},
                    FloatCase{"Negative", -2.5f, "-2.5", "-2.5"},
                    FloatCase{"Hundred", 100.0f, "100.0", "100"},
                    FloatCase{"Small", 1e-7f, "1e-7", "0.0000001"},
                    FloatCase{"Large", 1e21f, "1e21", "1000000000000000000000"},
                    FloatCase{"TinyDecimal", 0.0001f, "0.0001", "0.0001"}),
    quellmir::testing_support::CaseName());

// Every written float must read back as the same bits.
TEST(FloatForms, RoundTripsRandomBits) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach all signs and exponents, which random values from a numeric range
    // would hardly do.
    std::uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // This also skips zeros, infinities and NaN, which are not normal either.
    if (!std::isnormal(f)) continue;  // from_chars reports range errors for subnormals
    std::string json;
    append_json_f32(json, f);
    float back = 0;
    auto r = std::from_chars(json.data(), json.data() + json.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << json;
    ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << json;
    // Without a point or an exponent the number would read as an integer.
    ASSERT_TRUE(json.find('.') != std::string::npos || json.find('e') != std::string::npos) << json;
    const std::string plain = plain_f32(f);
    r = std::from_chars(plain.data(), plain.data() + plain.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << plain;
    // Comparing values is enough here, because zeros and NaN were skipped above.
    ASSERT_EQ(back, f) << plain;
    ASSERT_EQ(plain.find('e'), std::string::npos) << plain;
  }
}

TEST(JsonString, EscapesOnlyWhatJsonRequires) {
  std::string out;
  // The hex escape \x1f is followed by a blank because a hex digit there would become part of it.
  // The slash and the non-ASCII letters must come out unchanged.
  append_json_string(out, "a\"b\\c\n\r\t\b\f\x01\x1f \u00e9\u2192/");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f \u00e9\u2192/\"");
}

// A simple byte-at-a-time escaper to compare the sliced one with.
std::string reference_json_string(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // With a signed char, bytes from 0x80 up would be negative and pass the test for control
    // characters below. As unsigned, 0xC3 is 195 and is copied as it is.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

TEST(JsonString, LongTextsAreExactAcrossSlicesAndKeepLittleSpareRoom) {
  // Escapes at and around every multiple of 1 KiB, in texts of up to three slices.
  std::string text;
  for (std::size_t i = 0; i < 7000; ++i) {
    const std::size_t k = i % 1024;
    // Puts three escapes in a row across each boundary: for 1024 a line feed at 1023, a quote at
    // 1024 and a control byte at 1025.
    text += k == 0 ? '"' : k == 1023 ? '\n' : k == 1 ? '\x01' : static_cast<char>('a' + i % 26);
  }
  // Covers the empty text and one byte either side of 2048. No length may exceed the 7000 bytes
  // built above, as the view is not checked against them.
  for (const std::size_t len : {0u, 1u, 2047u, 2048u, 2049u, 4096u, 7000u}) {
    const std::string_view part(text.data(), len);
    std::string fresh;
    // At 7000 bytes the text holds 7 quotes, 6 line feeds and 7 control bytes, so the result has
    // 7000 + 7 + 6 + 35 + 2 = 7050 bytes and may own at most 14132. The constant 32 leaves room
    // for the small built-in buffer of std::string when the result is just two quotes.
    append_json_string(fresh, part);
    EXPECT_EQ(fresh, reference_json_string(part)) << len;
    // Growing by the worst case (six bytes a byte) used to leave five times the room.
    EXPECT_LE(fresh.capacity(), 2 * fresh.size() + 32) << len;

    std::string roomy;
    // Room for more than six bytes per input byte, so the append starts with ample capacity. The
    // leading x shows that existing content is kept.
    roomy.reserve(8 * len + 64);
    roomy += "x";
    append_json_string(roomy, part);
    EXPECT_EQ(roomy, "x" + reference_json_string(part)) << len;
  }
}

TEST(JsonString, DenseEscapesAtEveryPositionOfABlock) {
  // Texts of every length up to a few blocks, made of bytes that need escaping, plain
  // ASCII and UTF-8 continuation bytes, mixed at several densities, down to all escapes.
  const std::string_view alphabet("\"\\\n\t\x01\x1f\x7f\xC3\xA9" "az/ ", 13);
  std::uint32_t state = 12345;
  const auto next = [&state] {
    // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform. The
    // low bits of such a generator repeat quickly, hence the shift.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (std::size_t len = 0; len <= 100; ++len) {
    for (const unsigned density : {1u, 3u, 8u, 100u}) {
      std::string text;
      for (std::size_t i = 0; i < len; ++i) {
        // Densities 1, 3 and 8 make about 10, 30 and 80 of 100 bytes escapes; 100 leaves nothing
        // else.
        const bool escape = next() % 100 < density * 10 || density == 100;
        // The first six entries of the alphabet need escaping and the other seven do not, so both
        // index ranges must follow any change to it. 0x7f belongs to the second group, as JSON
        // lets it stand.
        text += escape ? alphabet[next() % 6] : alphabet[6 + next() % 7];
      }
      std::string out;
      append_json_string(out, text);
      ASSERT_EQ(out, reference_json_string(text)) << "length " << len << ", density " << density;
    }
  }
}

TEST(DebugQuote, EscapesLikeAStringLiteral) {
  EXPECT_EQ(debug_quote("C:\\dir\\q.yaml"), "\"C:\\\\dir\\\\q.yaml\"");
  EXPECT_EQ(debug_quote("a\"b\n\t\x1b\x7f\u00e9"), "\"a\\\"b\\n\\t\\u{1b}\\u{7f}\u00e9\"");
  // The explicit length is needed: measured as a C string, the literal would be empty.
  EXPECT_EQ(debug_quote(std::string_view("\0", 1)), "\"\\0\"");
  // Line and paragraph separators break lines in some viewers.
  EXPECT_EQ(debug_quote("a\u2028b\u2029c\u0085d"), "\"a\\u{2028}b\\u{2029}c\\u{85}d\"");
}

// The result is either the input itself or its debug form, never a mixture.
TEST(LogText, QuotesOnlyTextThatCouldBreakALine) {
  EXPECT_EQ(log_text("plain \u00e9 text"), "plain \u00e9 text");
  EXPECT_EQ(log_text("a\u2028b"), "\"a\\u{2028}b\"");
  EXPECT_EQ(log_text("a\u2029b"), "\"a\\u{2029}b\"");
  EXPECT_EQ(log_text("a\rb"), "\"a\\rb\"");
}

TEST(ClipForLog, KeepsShortTextsAndCutsLongOnesAtACharacter) {
  EXPECT_EQ(clip_for_log("short", 32), "short");
  // A text of exactly the limit is not clipped.
  EXPECT_EQ(clip_for_log(std::string(32, 'a'), 32), std::string(32, 'a'));
  // 33 bytes: the marker "… (33 bytes)" takes 14 of the 32.
  EXPECT_EQ(clip_for_log(std::string(33, 'a'), 32), std::string(18, 'a') + "\u2026 (33 bytes)");
  // A two-byte letter across the cut is left out whole.
  const std::string text = std::string(17, 'a') + "\u00e9" + std::string(20, 'b');
  // The text has 17 + 2 + 20 = 39 bytes, and the marker again leaves 18. Byte 18 is the first half
  // of the letter, so only 17 are kept and the result has 31 bytes.
  const std::string clipped = clip_for_log(text, 32);
  EXPECT_EQ(clipped, std::string(17, 'a') + "\u2026 (39 bytes)");
  EXPECT_LE(clipped.size(), 32u);
  // Uses the default limit, which the marker must fit into as well.
  EXPECT_LE(clip_for_log(std::string(4 << 20, 'x')).size(), kLoggedBodyBytes);
}

struct LogTextCase {
  const char* name;
  std::string_view input;
  std::string_view shown;
  // Rows with well-formed input can leave this out; only the ill-formed ones set it to false.
  bool utf8 = true;
};

const LogTextCase kLogTextCases[] = {
    {"PlainNameUnchanged", "gpt-4o-mini", "gpt-4o-mini"},
    {"QuotesAndBackslashesAloneUnchanged", "a\"b\\c", "a\"b\\c"},
    {"Utf8Unchanged", "mod\u00e8le \u2192 \U0001F600", "mod\u00e8le \u2192 \U0001F600"},
    {"Empty", "", ""},
    // A forged second line and a screen-clearing escape sequence become visible text.
    {"LineFeedAndForgedLine", "x\n2025-01-01T00:00:00Z  INFO quellmir: model=FORGED",
     "\"x\\n2025-01-01T00:00:00Z  INFO quellmir: model=FORGED\""},
    {"AnsiEscape", "\x1b[2Jm", "\"\\u{1b}[2Jm\""},
    {"CarriageReturnAndTab", "a\rb\tc", "\"a\\rb\\tc\""},
    {"QuotesEscapedOnceQuoted", "\"\n", "\"\\\"\\n\""},
    {"Delete", "a\x7f", "\"a\\u{7f}\""},
    // U+009B is a one-character CSI for some terminals.
    {"C1Control", "a\u009b2J", "\"a\\u{9b}2J\""},
    {"InvalidUtf8", "a\xff\xc3", "\"a\\xff\\xc3\"", false},
    {"OverlongSlash", "\xc0\xaf", "\"\\xc0\\xaf\"", false},
    {"Surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\"", false},
};

class LogText : public testing::TestWithParam<LogTextCase> {};

TEST_P(LogText, PlainTextStaysOtherwiseTheDebugForm) {
  const auto& c = GetParam();
  EXPECT_EQ(log_text(c.input), c.shown);
  EXPECT_EQ(is_valid_utf8(c.input), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(Table, LogText, testing::ValuesIn(kLogTextCases),
                         testing_support::CaseName{});

// Here the limit covers only the kept text and the marker comes on top, unlike in clip_for_log:
// "abcd" cut to 3 grows longer than it was.
TEST(CutText, KeepsWholeCharactersAndNamesTheLength) {
  EXPECT_EQ(cut_text("abc", 3), "abc");
  EXPECT_EQ(cut_text("abcd", 3), "abc\u2026 (4 bytes)");
  // "\u00e9" is two bytes: a cut inside it keeps neither.
  EXPECT_EQ(cut_text("ab\u00e9", 3), "ab\u2026 (4 bytes)");
  // Four bytes would hold the first letter and three of the four bytes of the emoji, so only the
  // letter stays.
  EXPECT_EQ(cut_text("a\U0001F600b", 4), "a\u2026 (6 bytes)");
  // Nothing is cut from an empty text, so no marker appears even with a limit of zero.
  EXPECT_EQ(cut_text("", 0), "");
}

}  // namespace
}  // namespace quellmir::text
