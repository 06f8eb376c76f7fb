#include "text/case_map.hpp"

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.hpp"
#include "text/format.hpp"

namespace quellmir::text {
namespace {

struct MapCase {
  const char* name;
  std::string input;
  std::string lower;
  std::string upper;
};

class CaseMapping : public testing::TestWithParam<MapCase> {};

TEST_P(CaseMapping, LowerAndUpper) {
  const auto& c = GetParam();
  EXPECT_EQ(to_lower(c.input), c.lower);
  EXPECT_EQ(to_upper(c.input), c.upper);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaseMapping,
    testing::Values(
        MapCase{"Empty", "", "", ""},
        MapCase{"Ascii", "Hello, World! 0-9 [az]", "hello, world! 0-9 [az]",
                "HELLO, WORLD! 0-9 [AZ]"},
        MapCase{"AsciiControlAndDelete", "A\x01\x7f\tZ", "a\x01\x7f\tz", "A\x01\x7f\tZ"},
        // The root locale, not Turkish: 'İ' keeps its dot as a combining mark.
        MapCase{"DottedCapitalI", "\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL"},
        MapCase{"DotlessSmallI", "\u0131", "\u0131", "I"},
        MapCase{"KelvinSign", "\u212A", "k", "\u212A"},
        MapCase{"FinalSigma", "\u039F\u0394\u039F\u03A3 \u03A3\u0391", "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03B1",
                "\u039F\u0394\u039F\u03A3 \u03A3\u0391"},
        MapCase{"LongS", "\u017F", "\u017F", "S"},
        MapCase{"SharpS", "stra\u00DFe", "stra\u00DFe", "STRASSE"},
        MapCase{"ApostropheN", "\u0149", "\u0149", "\u02BCN"},
        MapCase{"Ligature", "\uFB03", "\uFB03", "FFI"},
        MapCase{"MixedScripts", "Caf\u00C9 \u041C\u041E\u0421\u041A\u0412\u0410",
                "caf\u00E9 \u043C\u043E\u0441\u043A\u0432\u0430",
                "CAF\u00C9 \u041C\u041E\u0421\u041A\u0412\u0410"}),
    quellmir::testing_support::CaseName());

// 'ΐ' upper-cases to three code points, three times its size: more than the first
// buffer guess, so the mapping has to take the exact size ICU reports.
TEST(CaseMapping, GrowsBeyondTheFirstBufferGuess) {
  std::string in;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    in += "\u0390";
    expected += "\u0399\u0308\u0301";
  }
  EXPECT_EQ(to_upper(in), expected);
  EXPECT_EQ(to_upper("a" + in), "A" + expected);
}

struct InvalidCase {
  const char* name;
  std::string input;
  std::string lower;
  std::string upper;
};

class InvalidUtf8 : public testing::TestWithParam<InvalidCase> {};

// Ill-formed sequences pass through unchanged; the letters around them are mapped.
TEST_P(InvalidUtf8, PassesThrough) {
  const auto& c = GetParam();
  EXPECT_EQ(to_lower(c.input), c.lower);
  EXPECT_EQ(to_upper(c.input), c.upper);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InvalidUtf8,
    testing::Values(
        InvalidCase{"LoneContinuation", "A\x80z", "a\x80z", "A\x80Z"},
        InvalidCase{"TruncatedAtEnd", "Ab\xE2\x84", "ab\xE2\x84", "AB\xE2\x84"},
        InvalidCase{"TruncatedBeforeAscii", "\xE2\x84Kx", "\xE2\x84kx", "\xE2\x84KX"},
        InvalidCase{"Overlong", "Q\xC0\xAFq", "q\xC0\xAFq", "Q\xC0\xAFQ"},
        InvalidCase{"Surrogate", "\xED\xA0\x80S", "\xED\xA0\x80s", "\xED\xA0\x80S"},
        InvalidCase{"BeyondUnicode", "\xF4\x90\x80\x80x", "\xF4\x90\x80\x80x",
                    "\xF4\x90\x80\x80X"},
        InvalidCase{"ByteFF", "\xFF\xFE\u00C0", "\xFF\xFE\u00E0", "\xFF\xFE\u00C0"}),
    quellmir::testing_support::CaseName());

// Random bytes of every kind: the mapping ends, and ASCII-only input maps byte by byte.
TEST(InvalidUtf8, RandomBytesMapWithoutFault) {
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 40, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    const std::string lower = to_lower(s);
    const std::string upper = to_upper(s);
    if (is_ascii(s)) {
      ASSERT_EQ(lower.size(), s.size());
      for (std::size_t k = 0; k < s.size(); ++k) ASSERT_EQ(lower[k], ascii_lower(s[k]));
    }
    // Mapping never loses or invents characters wholesale: both forms are non-empty
    // exactly when the input is.
    ASSERT_EQ(lower.empty(), s.empty());
    ASSERT_EQ(upper.empty(), s.empty());
  }
}

// The fast paths (ASCII mapped directly, only the stretches around non-ASCII handed
// to ICU, very long texts handed over in pieces) must give what ICU gives for the
// whole text. Sigma is the one character whose mapping depends on its neighbours.
TEST(CaseMapping, FastPathsMatchIcuOnTheWhole) {
  const std::vector<std::string> fragments = {
      "a", "Z", "Kelvin", "\u00C9", "\u0130", "\u212A", "\u00DF", "\u0390", "\U0001D400",
      "\uFB03", "\x80", "\xE2\x84", "\xF0\x9F", "\xFF", "\xC4", "-", ".", "'", "\n", " ",
      "\t", "\xED\xA0\x80", "\u03A3", "\u03C3", "\u039F\u03A3", "A\u03A3", "\u03A3.", "\u0301"};
  const std::vector<std::string> greek_words = {"\u03A3", "\u039F\u03A3", "\u03A3\u0391",
                                                "A\u03A3", "\u03A3.", "x'\u03A3"};
  const std::size_t whole = std::numeric_limits<std::size_t>::max();
  std::mt19937 rng(5);
  for (int i = 0; i < 4000; ++i) {
    std::string mixed;
    std::string greek_text;
    const int n = static_cast<int>(rng() % 80);
    for (int k = 0; k < n; ++k) {
      mixed += fragments[rng() % fragments.size()];
      if (rng() % 8 == 0) mixed += std::string(rng() % 100, 'x');  // long ASCII gaps
      greek_text += greek_words[rng() % greek_words.size()];
      greek_text += ' ';
    }
    for (const bool upper : {false, true}) {
      const std::string expected = detail::icu_map(mixed, upper, whole);
      ASSERT_EQ(upper ? to_upper(mixed) : to_lower(mixed), expected) << debug_quote(mixed);
      const std::string greek_expected = detail::icu_map(greek_text, upper, whole);
      ASSERT_EQ(upper ? to_upper(greek_text) : to_lower(greek_text), greek_expected);
      // Pieces are cut after a blank where one is near, so words short enough that
      // every window holds a blank map exactly like the whole.
      for (const std::size_t piece : {16u, 33u}) {
        ASSERT_EQ(detail::icu_map(greek_text, upper, piece), greek_expected) << piece;
      }
    }
  }
}

// Cut points of long texts never split a character, whatever the bytes.
TEST(CaseMapping, PiecesNeverSplitACharacter) {
  const std::vector<std::string> fragments = {
      "a", "Z", "\u00C9", "\u0130", "\u212A", "\u00DF", "\u0390", "\U0001D400", "\uFB03",
      "\x80", "\xE2\x84", "\xF0\x9F", "\xFF", "\xC4", "-", "\xED\xA0\x80", "\x80\x80\x80"};
  std::mt19937 rng(9);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 60);
    for (int k = 0; k < n; ++k) s += fragments[rng() % fragments.size()];
    for (const std::size_t piece : {4u, 5u, 7u, 16u}) {
      ASSERT_EQ(detail::icu_map(s, false, piece), to_lower(s)) << piece << debug_quote(s);
      ASSERT_EQ(detail::icu_map(s, true, piece), to_upper(s)) << piece << debug_quote(s);
    }
  }
}

TEST(AsciiHelpers, DetectAndCompare) {
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii(std::string(100, 'x') + "\x7f"));
  EXPECT_FALSE(is_ascii(std::string(100, 'x') + "\x80"));  // past the 32-byte blocks
  EXPECT_FALSE(is_ascii("\xC3\xA9" + std::string(100, 'x')));

  EXPECT_TRUE(ascii_iequals("Shell", "SHELL"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals(" SHELL", "SHELL"));
  EXPECT_FALSE(ascii_iequals("SHEL", "SHELL"));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // neighbours of the letter ranges do not fold
  EXPECT_FALSE(ascii_iequals("\u00E9", "\u00C9"));
}

}  // namespace
}  // namespace quellmir::text
