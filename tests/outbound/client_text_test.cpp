// Answer bodies read as text in the charset their content type names.

#include <gtest/gtest.h>

#include "outbound/client.hpp"
#include "support/case_name.hpp"

namespace quellmir::http {
namespace {

// Texts are given as raw bytes, because several inputs are not valid UTF-8 and the expected side
// must match byte for byte.
struct DecodeCase {
  const char* name;
  std::string body;
  std::optional<std::string> content_type;
  std::string text;
};

// A literal is split after \x80 when b follows, because a hex escape takes in every hex digit
// after it. The replacement counts follow from where a sequence stops being possible: E2 86 is a
// sound beginning, so it yields one EF BF BD, while C0 can never begin a sequence and AF is then a
// stray byte, which yields two. ED does not allow A0 after it, so the surrogate yields three.
std::vector<DecodeCase> decode_cases() {
  return {
      {"Utf8ByDefault", "gr\xC3\xBC\xC3\x9F \xE2\x86\x92", std::nullopt, "gr\xC3\xBC\xC3\x9F \xE2\x86\x92"},
      {"Utf8Named", "\xE4\xB8\xAD", "text/plain; charset=utf-8", "\xE4\xB8\xAD"},
      {"LatinOne", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"QuotedCharsetAndOtherParams", "\xE9", "text/plain; format=flowed; Charset=\"latin1\"", "\xC3\xA9"},
      // windows-1252 differs from Latin-1 in 0x80..0x9F.
      {"Windows1252Punctuation", "\x93q\x94 \x80", "text/plain; charset=windows-1252",
       "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC"},
      {"UnknownCharsetReadsAsUtf8", "\xC3\xA9", "text/plain; charset=x-unknown", "\xC3\xA9"},
      {"StrayContinuationByte", "a\x80" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},
      {"TruncatedSequenceAtEnd", "ab\xE2\x86", std::nullopt, "ab\xEF\xBF\xBD"},
      // One replacement per maximal ill-formed subpart, then decoding resumes.
      {"TruncatedSequenceBeforeAscii", "\xE2\x86z", std::nullopt, "\xEF\xBF\xBDz"},
      {"OverlongForm", "\xC0\xAF", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"Surrogate", "\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"BeyondUnicode", "\xF4\x90\x80\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"FourByteSequence", "\xF0\x9F\x98\x80", std::nullopt, "\xF0\x9F\x98\x80"},
  };
}

class DecodeText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeText, ReadsTheNamedCharset) {
  const auto& c = GetParam();
  std::optional<std::string_view> ct;
  // The view borrows the parameter's string, which outlives the call; without a content type it
  // stays nullopt.
  if (c.content_type) ct = *c.content_type;
  EXPECT_EQ(decode_text(c.body, ct), c.text);
}

INSTANTIATE_TEST_SUITE_P(Bodies, DecodeText, ::testing::ValuesIn(decode_cases()), testing_support::CaseName{});

}  // namespace
}  // namespace quellmir::http
