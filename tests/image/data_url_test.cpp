// data: URLs and base64: the parts of a URL, and decoding that refuses what is not base64.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "image/data_url.hpp"
#include "support/case_name.hpp"

namespace quellmir::image {
namespace {

// The parts expected of a URL are compared only when is_data is true; rows that must be refused
// leave them empty.
struct SplitCase {
  const char* name;
  std::string_view url;
  bool is_data;
  std::string_view media_type;
  std::string_view payload;
  bool base64;
};

class SplitDataUrl : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitDataUrl, Parts) {
  const auto& c = GetParam();
  const auto parts = split_data_url(c.url);
  ASSERT_EQ(parts.has_value(), c.is_data);
  // A refused URL has no parts, so the test ends here before the lines below dereference an empty
  // optional.
  if (!parts) return;
  EXPECT_EQ(parts->media_type, c.media_type);
  EXPECT_EQ(parts->payload, c.payload);
  EXPECT_EQ(parts->base64, c.base64);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitDataUrl,
    ::testing::Values(SplitCase{"Png", "data:image/png;base64,iVBO", true, "image/png", "iVBO", true},
                      SplitCase{"SchemeAnyCase", "DATA:image/jpeg;BASE64,/9j/", true, "image/jpeg", "/9j/", true},
                      // A parameter before the marker, as some clients write a file name.
                      SplitCase{"Parameter", "data:image/png;name=a.png;base64,AA==", true, "image/png", "AA==", true},
                      SplitCase{"NotBase64", "data:image/svg+xml,%3Csvg%3E", true, "image/svg+xml", "%3Csvg%3E", false},
                      SplitCase{"NoComma", "data:image/png;base64", false, "", "", false},
                      SplitCase{"HttpUrl", "https://example.invalid/a.png", false, "", "", false}),
    testing_support::CaseName());

struct Base64Case {
  const char* name;
  std::string_view text;
  // nullopt marks text that decoding must refuse; a present value is the exact result.
  std::optional<std::string_view> bytes;
};

class DecodeBase64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(DecodeBase64, Bytes) {
  const auto& c = GetParam();
  const auto out = decode_base64(c.text);
  // Presence must agree first, so *c.bytes is read below only when the row holds a value.
  ASSERT_EQ(out.has_value(), c.bytes.has_value());
  if (out) {
    EXPECT_EQ(*out, *c.bytes);
  }
}

// Four characters carry three bytes. YWI has 18 bits, enough for two bytes even without padding,
// but the fifth character of YWJjZ brings only six bits, less than a byte. AllByteValues passes
// the length 3 because a view made from the literal alone would end at its leading zero byte.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeBase64,
    ::testing::Values(Base64Case{"Empty", "", ""}, Base64Case{"Full", "YWJj", "abc"},
                      Base64Case{"TwoPadded", "YQ==", "a"}, Base64Case{"OnePadded", "YWI=", "ab"},
                      Base64Case{"Unpadded", "YWI", "ab"},
                      Base64Case{"LineBreaks", "YW\r\nJj\nZGVm", "abcdef"},
                      Base64Case{"AllByteValues", "AP8Q", std::string_view("\x00\xff\x10", 3)},
                      Base64Case{"ForeignByte", "YW*j", std::nullopt},
                      Base64Case{"UrlAlphabet", "YW-j", std::nullopt},
                      Base64Case{"DataAfterPadding", "YQ==YQ==", std::nullopt},
                      Base64Case{"DanglingCharacter", "YWJjZ", std::nullopt}),
    testing_support::CaseName());

TEST(EncodeBase64, RoundTripsEveryLength) {
  std::string bytes;
  // Each pass checks a string of n bytes and then appends one, so lengths 0 to 299 meet every
  // remainder modulo 3 and thus every padding form.
  for (int n = 0; n < 300; ++n) {
    const std::string text = encode_base64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    ASSERT_EQ(decode_base64(text), bytes) << n;
    // The cast keeps the low eight bits: n = 7 gives 259, stored as 3. As 37 is odd, 256 passes in
    // a row produce all 256 byte values.
    bytes += static_cast<char>(n * 37);
  }
  EXPECT_EQ(make_data_url("image/png", "abc"), "data:image/png;base64,YWJj");
}

}  // namespace
}  // namespace quellmir::image
