// Cache keys and eligibility: the digest itself, which requests may be served from the
// cache, and what does and does not change a key.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cache/key.hpp"
#include "cache/sha256.hpp"
#include "support/case_name.hpp"
#include "types/json.hpp"

namespace quellmir::cache {
namespace {

std::string hex(const Digest& d) {
  std::array<char, 64> buf{};
  return std::string(to_hex(d, buf));
}

types::ChatCompletionRequest parse(std::string_view body) {
  auto r = types::read_request(body);
  EXPECT_TRUE(r.has_value()) << body;
  return r ? std::move(*r) : types::ChatCompletionRequest{};
}

// FIPS 180-4 examples, and lengths around the padding boundary fed in uneven pieces.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::string million(1'000'000, 'a');
  Sha256 pieces;
  for (std::size_t at = 0; at < million.size();) {
    const std::size_t n = std::min<std::size_t>(1 + at % 97, million.size() - at);
    pieces.update(std::string_view(million).substr(at, n));
    at += n;
  }
  EXPECT_EQ(hex(pieces.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

struct EligibilityCase {
  const char* name;
  std::string_view members;  // after "model" and "messages"
  std::string_view cache_control;
  std::string_view cache_header;
  Eligibility expected;
};

const EligibilityCase kEligibility[] = {
    {"TemperatureZero", R"(,"temperature":0)", "", "", Eligibility::Eligible},
    {"TemperatureZeroPointZero", R"(,"temperature":0.0)", "", "", Eligibility::Eligible},
    {"NoTemperature", "", "", "", Eligibility::NotDeterministic},
    {"WarmTemperature", R"(,"temperature":0.7)", "", "", Eligibility::NotDeterministic},
    {"HeaderUseOverridesTemperature", R"(,"temperature":0.7)", "", "use", Eligibility::Eligible},
    {"HeaderUseAnyCase", "", "", "USE", Eligibility::Eligible},
    {"OneChoice", R"(,"temperature":0,"n":1)", "", "", Eligibility::Eligible},
    {"ManyChoices", R"(,"temperature":0,"n":3)", "", "", Eligibility::ManyChoices},
    {"ManyChoicesEvenWithUse", R"(,"n":2)", "", "use", Eligibility::ManyChoices},
    {"NoCache", R"(,"temperature":0)", "no-cache", "", Eligibility::Refused},
    {"NoStoreAmongOthers", R"(,"temperature":0)", "max-age=0, No-Store", "", Eligibility::Refused},
    {"OtherCacheControl", R"(,"temperature":0)", "max-age=60", "", Eligibility::Eligible},
    {"HeaderSkip", R"(,"temperature":0)", "", "skip", Eligibility::Refused},
    // A member named like "n" inside another member's value is not `n`.
    {"NestedNIgnored", R"(,"temperature":0,"metadata":{"n":5})", "", "", Eligibility::Eligible},
};

class Eligible : public ::testing::TestWithParam<EligibilityCase> {};

TEST_P(Eligible, Verdict) {
  const auto& c = GetParam();
  const auto request =
      parse(std::string(R"({"model":"m","messages":[{"role":"user","content":"hi"}])") +
            std::string(c.members) + "}");
  EXPECT_EQ(eligibility(request, c.cache_control, c.cache_header), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cache, Eligible, ::testing::ValuesIn(kEligibility), testing_support::CaseName{});

TEST(SortedMembers, OrdersTopLevelMembersByKeyAndKeepsValuesWhole) {
  EXPECT_EQ(sorted_members(R"(,"z":1,"a":{"y":[1,",x"],"b":"}"},"m":"a\"b,")"),
            R"(,"a":{"y":[1,",x"],"b":"}"},"m":"a\"b,","z":1)");
  EXPECT_EQ(sorted_members(""), "");
}

TEST(RequestKey, SameQuestionSameKey) {
  const std::string base = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0)";
  auto a = parse(base + R"(,"seed":7,"user":"u"})");
  auto b = parse(base + R"(,"user":"u","seed":7})");
  const auto key_a = request_key(a, "http://127.0.0.1:1/v1/chat/completions", "Bearer k1");
  EXPECT_EQ(key_a, request_key(b, "http://127.0.0.1:1/v1/chat/completions", "Bearer k1"))
      << "unknown members in another order ask the same";
  EXPECT_EQ(a.extra, R"(,"seed":7,"user":"u")") << "the request is left as it came";
}

TEST(RequestKey, EachPartChangesTheKey) {
  const std::string base = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0)";
  auto r = parse(base + "}");
  const std::string url = "http://127.0.0.1:1/v1/chat/completions";
  const auto key = request_key(r, url, "Bearer k1");
  auto other_text = parse(R"({"model":"m","messages":[{"role":"user","content":"hi!"}],"temperature":0})");
  auto other_member = parse(base + R"(,"seed":1})");
  EXPECT_NE(key, request_key(r, url, "Bearer k2")) << "another API key";
  EXPECT_NE(key, request_key(r, url, std::nullopt)) << "no API key";
  EXPECT_NE(key, request_key(r, "http://127.0.0.1:2/v1/chat/completions", "Bearer k1")) << "another upstream";
  EXPECT_NE(key, request_key(other_text, url, "Bearer k1")) << "another message";
  EXPECT_NE(key, request_key(other_member, url, "Bearer k1")) << "an unknown member";
  EXPECT_EQ(key, request_key(r, url, "Bearer k1"));
}

}  // namespace
}  // namespace quellmir::cache
