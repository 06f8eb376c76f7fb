// The pure pieces of request intake and answer relaying: content-type and header rules,
// bind-address parsing, usage reading and the token estimate.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/forward.hpp"
#include "server/intake.hpp"
#include "server/proxy_server.hpp"
#include "support/case_name.hpp"

namespace quellmir::server {
namespace {

struct ContentTypeCase {
  const char* name;
  std::string_view value;
  bool json;
};

class ContentType : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentType, DecidesWhetherTheBodyIsRead) {
  EXPECT_EQ(is_json_content_type(GetParam().value), GetParam().json) << GetParam().value;
}

// Letter case is ignored, and the whole value has to parse: a correct type with a broken parameter
// (charset without a value, or an open quote) is refused. A +json suffix counts only after the
// last plus, so application/a+json+xml ends in xml and fails, and application/json-seq is a
// different subtype.
INSTANTIATE_TEST_SUITE_P(
    Values, ContentType,
    testing::ValuesIn(std::vector<ContentTypeCase>{
        {"Plain", "application/json", true},
        {"UpperCase", "Application/JSON", true},
        {"Charset", "application/json; charset=utf-8", true},
        {"CharsetNoBlank", "application/json;charset=UTF-8", true},
        {"QuotedParameter", "application/json; profile=\"a b\"", true},
        {"Suffix", "application/vnd.api+json", true},
        {"SuffixUpperCase", "application/problem+JSON", true},
        {"TextJson", "text/json", false},
        {"TextPlain", "text/plain", false},
        {"JsonSeq", "application/json-seq", false},
        {"SecondPlusDecides", "application/a+json+xml", false},
        {"Empty", "", false},
        {"NoSubtype", "application/", false},
        {"NoSlash", "application", false},
        {"BlankInEssence", "application /json", false},
        {"BrokenParameter", "application/json; charset", false},
        {"UnclosedQuote", "application/json; a=\"b", false},
    }),
    testing_support::CaseName());

struct HeaderCase {
  const char* name;
  // nullopt stands for a header that was not sent; an empty value is a header sent with nothing in
  // it, and the two give different text.
  std::optional<std::string_view> value;
  std::optional<std::string> text;  // what is forwarded as authorization
  bool bypass;
};

class RequestHeaders : public testing::TestWithParam<HeaderCase> {};

TEST_P(RequestHeaders, VisibleAsciiOnlyAndExactTrue) {
  const auto& c = GetParam();
  EXPECT_EQ(visible_header_text(c.value), c.text);
  EXPECT_EQ(bypass_requested(c.value), c.bypass);
}

// Blanks and tabs are kept untrimmed, which is why " true" and "true" with a tab do not ask for a
// bypass, while TRUE and True do. One byte of 0x01, 0x7f or above 0x7f makes the whole text
// nullopt rather than a shortened string.
INSTANTIATE_TEST_SUITE_P(
    Values, RequestHeaders,
    testing::ValuesIn(std::vector<HeaderCase>{
        {"Absent", std::nullopt, std::nullopt, false},
        {"Empty", "", "", false},
        {"LowerTrue", "true", "true", true},
        {"UpperTrue", "TRUE", "TRUE", true},
        {"MixedTrue", "True", "True", true},
        {"One", "1", "1", false},
        {"Yes", "yes", "yes", false},
        {"LeadingBlank", " true", " true", false},
        {"TrailingTab", "true\t", "true\t", false},
        {"Bearer", "Bearer sk-abc", "Bearer sk-abc", false},
        {"NonAscii", "Bearer caf\xc3\xa9", std::nullopt, false},
        {"Delete", "tru\x7f", std::nullopt, false},
        {"ControlChar", "a\x01", std::nullopt, false},
    }),
    testing_support::CaseName());

struct BindCase {
  const char* name;
  std::string_view text;
  std::optional<std::string> written;  // nullopt when refused
};

class BindAddress : public testing::TestWithParam<BindCase> {};

TEST_P(BindAddress, ParsesIpAndPortWithoutResolving) {
  const auto parsed = parse_socket_address(GetParam().text);
  // Has to be an ASSERT: past it, a parsed address implies an expected text, so the dereference of
  // written below is valid.
  ASSERT_EQ(parsed.has_value(), GetParam().written.has_value()) << GetParam().text;
  if (parsed) {
    EXPECT_EQ(socket_address_text(*parsed), *GetParam().written);
  }
}

// A leading zero is dropped in a port but refused in an octet. Port 0 is accepted, and 65535 is
// the highest a 16-bit port holds, so 65536 fails. IPv6 needs brackets, since in ::1:8080 nothing
// tells the port from the address, and a scope id such as %lo is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, BindAddress,
    testing::ValuesIn(std::vector<BindCase>{
        {"Loopback", "127.0.0.1:8080", "127.0.0.1:8080"},
        {"AnyV4", "0.0.0.0:8080", "0.0.0.0:8080"},
        {"PortZero", "127.0.0.1:0", "127.0.0.1:0"},
        {"LeadingZeroPort", "127.0.0.1:08080", "127.0.0.1:8080"},
        {"V6Loopback", "[::1]:8080", "[::1]:8080"},
        {"V6Any", "[::]:80", "[::]:80"},
        {"V6MappedV4", "[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
        {"HostName", "localhost:8080", std::nullopt},
        {"MissingPort", "127.0.0.1", std::nullopt},
        {"EmptyPort", "127.0.0.1:", std::nullopt},
        {"V6WithoutPort", "[::1]", std::nullopt},
        {"V6WithoutBrackets", "::1:8080", std::nullopt},
        {"V6ScopeId", "[fe80::1%lo]:80", std::nullopt},
        {"PortTooLarge", "127.0.0.1:65536", std::nullopt},
        {"SignedPort", "127.0.0.1:+80", std::nullopt},
        {"LeadingZeroOctet", "127.0.0.01:80", std::nullopt},
        {"ThreeOctets", "127.0.1:80", std::nullopt},
        {"Blank", " 127.0.0.1:80", std::nullopt},
        {"Empty", "", std::nullopt},
    }),
    testing_support::CaseName());

struct UsageCase {
  const char* name;
  std::string body;
  // Prompt count first, completion count second. nullopt means the body is no JSON at all, while
  // {0, 0} means JSON in which no usable count was found.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;
};

class ReadUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(ReadUsage, CountsOnlyIntegersAndTellsJsonFromNot) {
  EXPECT_EQ(read_usage(GetParam().body), GetParam().usage);
}

using Pair = std::pair<std::uint64_t, std::uint64_t>;

// Each count is read on its own: a prompt count of -1, 1.5 or "3" becomes 0 and the completion
// count of 2 beside it is kept. MaxU64 is 2^64 - 1, which a signed or floating-point reading would
// lose. Valid JSON that is no object, like [1,2], gives zeros, but an empty or cut-off body gives
// nullopt.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReadUsage,
    testing::ValuesIn(std::vector<UsageCase>{
        {"Both", R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", Pair{10, 5}},
        {"NoUsage", R"({"id":"x"})", Pair{0, 0}},
        {"OnlyCompletion", R"({"usage":{"completion_tokens":5}})", Pair{0, 5}},
        {"Negative", R"({"usage":{"prompt_tokens":-1,"completion_tokens":2}})", Pair{0, 2}},
        {"Fraction", R"({"usage":{"prompt_tokens":1.5,"completion_tokens":2}})", Pair{0, 2}},
        {"String", R"({"usage":{"prompt_tokens":"3","completion_tokens":2}})", Pair{0, 2}},
        {"MaxU64", R"({"usage":{"prompt_tokens":18446744073709551615}})",
         Pair{18446744073709551615ull, 0}},
        {"TopLevelArray", "[1,2]", Pair{0, 0}},
        {"ErrorBody", R"({"error":{"message":"rate limited"}})", Pair{0, 0}},
        {"NotJson", "<html>bad gateway</html>", std::nullopt},
        {"Empty", "", std::nullopt},
        {"Truncated", R"({"usage":{"prompt_tokens":1)", std::nullopt},
    }),
    testing_support::CaseName());

TEST(EstimateTokens, CountsBytesPerMessageAndDropsRemainders) {
  using types::ChatMessage;
  using types::Role;
  // 10 bytes (four two-byte letters) and 3 bytes: 2 + 0.
  const std::vector<ChatMessage> messages = {
      types::text_message(Role::User, "ab\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
      types::text_message(Role::Assistant, "abc"),
  };
  // Each message is divided by four and rounded down before adding: 10 / 4 = 2 and 3 / 4 = 0.
  // Adding first would give 13 / 4 = 3, and counting characters would give 6 / 4 = 1, so 2 tells
  // these readings apart.
  EXPECT_EQ(estimate_tokens(messages), 2u);

  // Text parts joined with a line feed; image parts contribute nothing.
  ChatMessage parts;
  parts.content.value = std::vector<types::ContentPart>{
      types::TextPart{"abc"}, types::ImagePart{types::ImageUrl{"http://x/y.png", std::nullopt}},
      types::TextPart{"defg"}};
  EXPECT_EQ(content_text_length(parts.content), types::content_text(parts.content).size());
  // 3 + 1 + 4: one line feed between the two texts, and none extra for the image that stands
  // between them.
  EXPECT_EQ(content_text_length(parts.content), 8u);
  EXPECT_EQ(estimate_tokens({parts}), 2u);

  ChatMessage images_only;
  images_only.content.value =
      std::vector<types::ContentPart>{types::ImagePart{types::ImageUrl{"http://x/y.png", std::nullopt}}};
  EXPECT_EQ(content_text_length(images_only.content), 0u);
  EXPECT_EQ(estimate_tokens({}), 0u);
}

TEST(RelayAnswer, OwnContentTypeAndOptionalRequestId) {
  // The content type is fixed, whatever the body holds: "not json" still goes out as
  // application/json.
  const auto plain = relay_answer(429, "not json", std::nullopt);
  EXPECT_EQ(plain.status, 429u);
  EXPECT_EQ(plain.body, "not json");
  // Comparing the whole list also proves that no request-id header is added, not even an empty
  // one, when there is no id.
  EXPECT_EQ(plain.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"content-type", "application/json"}}));

  const auto echoed = relay_answer(200, "{}", "req-1");
  EXPECT_EQ(echoed.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"content-type", "application/json"},
                                {"x-quellmir-request-id", "req-1"}}));
}

}  // namespace
}  // namespace quellmir::server
