/*
 * Checks the conversions between category names and IntentCategory values in both directions. A
 * table feeds spellings to category_from_name, covering letter case, the optional underscore and
 * texts that must end up as Unknown. A second test walks the enum by number, compares
 * category_name with a fixed list and feeds the same names back, so the two functions have to
 * agree with each other.
 */
#include "intent/intent.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace quellmir::intent {
namespace {

struct NameCase {
  const char* name;
  std::string text;
  IntentCategory expected;
};

class CategoryFromName : public testing::TestWithParam<NameCase> {};

// The lookup reports no error: empty, padded, shortened or malformed text gives Unknown, the same
// value as the real name "UNKNOWN", so a caller cannot tell them apart.
TEST_P(CategoryFromName, UpperCasesThenMatchesExactly) {
  EXPECT_EQ(category_from_name(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CategoryFromName,
    testing::Values(NameCase{"Shell", "SHELL", IntentCategory::Shell},
                    NameCase{"LowerCase", "simple_code", IntentCategory::SimpleCode},
                    NameCase{"WithoutUnderscore", "SimpleCode", IntentCategory::SimpleCode},
                    NameCase{"Debug", "debug", IntentCategory::Debug},
                    NameCase{"Architecture", "Architecture", IntentCategory::Architecture},
                    NameCase{"Exploration", "exploration", IntentCategory::Exploration},
                    NameCase{"Review", "REVIEW", IntentCategory::Review},
                    NameCase{"Meta", "meta", IntentCategory::Meta},
                    NameCase{"Vision", "Vision", IntentCategory::Vision},
                    // Full upper-casing: dotless 'ı' and long 'ſ' become 'I' and 'S'.
                    NameCase{"DotlessI", "v\u0131s\u0131on", IntentCategory::Vision},
                    NameCase{"LongS", "\u017Fhell", IntentCategory::Shell},
                    NameCase{"UnknownByName", "UNKNOWN", IntentCategory::Unknown},
                    NameCase{"Empty", "", IntentCategory::Unknown},
                    NameCase{"LeadingBlank", " SHELL", IntentCategory::Unknown},
                    NameCase{"TrailingLineFeed", "SHELL\n", IntentCategory::Unknown},
                    NameCase{"Prefix", "SHEL", IntentCategory::Unknown},
                    NameCase{"Blank", "SIMPLE CODE", IntentCategory::Unknown},
                    NameCase{"InvalidUtf8", "SHELL\xFF", IntentCategory::Unknown}),
    quellmir::testing_support::CaseName());

TEST(CategoryName, DisplayNamesInDeclarationOrder) {
  // The position in this list is the expected numeric value of the enumerator, so adding or moving
  // a category changes the list and the loop bound together.
  const char* names[] = {"SHELL",       "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION",
                         "REVIEW",      "META",        "VISION", "UNKNOWN"};
  for (int i = 0; i < 9; ++i) {
    const auto c = static_cast<IntentCategory>(i);
    EXPECT_EQ(category_name(c), names[i]);
    // Index 8 is Unknown. It stays out of the round trip here; the UnknownByName row above covers
    // that name.
    if (c != IntentCategory::Unknown) {
      EXPECT_EQ(category_from_name(names[i]), c);
    }
  }
}

}  // namespace
}  // namespace quellmir::intent
