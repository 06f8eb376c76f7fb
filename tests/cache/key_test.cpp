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

// The 64 characters are two hex digits for each of the 32 bytes of a SHA-256 digest. The text is
// copied into a string because buf ends with the call.
std::string hex(const Digest& d) {
  std::array<char, 64> buf{};
  return std::string(to_hex(d, buf));
}

// A body that cannot be read is recorded as a failure, but the test goes on with an empty request.
// EXPECT is needed here, since GoogleTest's ASSERT macros work only in functions that return void.
types::ChatCompletionRequest parse(std::string_view body) {
  auto r = types::read_request(body);
  EXPECT_TRUE(r.has_value()) << body;
  return r ? std::move(*r) : types::ChatCompletionRequest{};
}

// Takes the last message whatever its role, so it gives the user's text only when nothing follows
// it. The check comes first because back() on an empty list is undefined.
std::string content_text_of(const types::ChatCompletionRequest& r) {
  return r.messages.empty() ? std::string() : types::content_text(r.messages.back().content);
}

// FIPS 180-4 examples, and lengths around the padding boundary fed in uneven pieces.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes fit in one 64-byte block, but the padding byte and the 8-byte length do not (56
  // + 1 + 8 = 65), so the padding runs on into a second block.
  EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::string million(1'000'000, 'a');
  Sha256 pieces;
  for (std::size_t at = 0; at < million.size();) {
    // Piece sizes run from 1 to 97: the first are 1, 2, 4, 8, 16, 32 and 64, which brings the
    // offset to 127, and the next is 1 + 127 % 97 = 31. Pieces therefore end inside blocks as well
    // as on other offsets, and update() must carry the rest over. The minimum trims the last piece
    // so that exactly a million bytes go in.
    const std::size_t n = std::min<std::size_t>(1 + at % 97, million.size() - at);
    pieces.update(std::string_view(million).substr(at, n));
    at += n;
  }
  EXPECT_EQ(hex(pieces.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

struct EligibilityCase {
  const char* name;
  // Raw JSON that starts with its own comma, because it is pasted straight behind the messages
  // array.
  std::string_view members;  // after "model" and "messages"
  std::string_view cache_control;
  std::string_view cache_header;
  Eligibility expected;
};

// A temperature of 0 or the header "use" makes a request eligible, but neither helps when n is
// above 1. Header values are matched without regard to case, and a Cache-Control directive is
// found inside a comma-separated list.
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
  // The fixed part leaves the object open and the last brace closes it. The ManyChoices row, for
  // example, gives {"model":"m","messages":[...],"temperature":0,"n":3}.
  const auto request =
      parse(std::string(R"({"model":"m","messages":[{"role":"user","content":"hi"}])") +
            std::string(c.members) + "}");
  EXPECT_EQ(eligibility(request, c.cache_control, c.cache_header), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cache, Eligible, ::testing::ValuesIn(kEligibility), testing_support::CaseName{});

TEST(SortedMembers, OrdersTopLevelMembersByKeyAndKeepsValuesWhole) {
  // Each member keeps its leading comma, so the result can be pasted into an object just like the
  // input. The commas, the brace and the escaped quote inside the values would mislead a splitter
  // that did not track strings and nesting; z, a, m must come out as a, m, z.
  EXPECT_EQ(sorted_members(R"(,"z":1,"a":{"y":[1,",x"],"b":"}"},"m":"a\"b,")"),
            R"(,"a":{"y":[1,",x"],"b":"}"},"m":"a\"b,","z":1)");
  EXPECT_EQ(sorted_members(""), "");
}

TEST(RequestKey, SameQuestionSameKey) {
  // Left without its closing brace so that each request can add members of its own.
  const std::string base = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0)";
  auto a = parse(base + R"(,"seed":7,"user":"u"})");
  auto b = parse(base + R"(,"user":"u","seed":7})");
  const auto key_a = request_key(a, "http://127.0.0.1:1/v1/chat/completions", "Bearer k1");
  EXPECT_EQ(key_a, request_key(b, "http://127.0.0.1:1/v1/chat/completions", "Bearer k1"))
      << "unknown members in another order ask the same";
  // Members the request type does not know are kept here as raw text in the order they came, so
  // the sorting for the key must not be written back. The temperature is missing from it because
  // it is a known member.
  EXPECT_EQ(a.extra, R"(,"seed":7,"user":"u")") << "the request is left as it came";
}

TEST(RequestKey, EachPartChangesTheKey) {
  const std::string base = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0)";
  auto r = parse(base + "}");
  const std::string url = "http://127.0.0.1:1/v1/chat/completions";
  // The baseline: each comparison below changes one input and leaves the others as they are here.
  const auto key = request_key(r, url, "Bearer k1");
  auto other_text = parse(R"({"model":"m","messages":[{"role":"user","content":"hi!"}],"temperature":0})");
  auto other_member = parse(base + R"(,"seed":1})");
  EXPECT_NE(key, request_key(r, url, "Bearer k2")) << "another API key";
  EXPECT_NE(key, request_key(r, url, std::nullopt)) << "no API key";
  EXPECT_NE(key, request_key(r, "http://127.0.0.1:2/v1/chat/completions", "Bearer k1")) << "another upstream";
  EXPECT_NE(key, request_key(other_text, url, "Bearer k1")) << "another message";
  EXPECT_NE(key, request_key(other_member, url, "Bearer k1")) << "an unknown member";
  // Asked again after the other calls, the same inputs must still give the baseline, so a key
  // cannot depend on what was computed before it.
  EXPECT_EQ(key, request_key(r, url, "Bearer k1"));
}

// The similarity key leaves out the latest user message's text and nothing else.
TEST(SimilarKey, CoversAllButTheLatestUserMessagesText) {
  const std::string url = "http://127.0.0.1:1/v1/chat/completions";
  // The first argument goes between quotes, so it must need no JSON escaping. The second is raw
  // JSON with its own quotes or brackets, which lets one helper send a plain string or a list of
  // parts. The third, if given, starts with a comma.
  auto request = [](std::string_view earlier, std::string_view latest_content, std::string_view after = "") {
    return parse(std::string(R"({"model":"m","messages":[{"role":"system","content":")") + std::string(earlier) +
                 R"("},{"role":"user","content":)" + std::string(latest_content) + "}" + std::string(after) +
                 R"(],"temperature":0})");
  };
  auto base = request("be brief", R"("design a cache")");
  const auto key = similar_key(base, url, "Bearer k1");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->text, "design a cache");
  EXPECT_EQ(content_text_of(base), "design a cache") << "the request is left as it came";
  // The context must not equal the exact key of the same request, although both come from the same
  // inputs.
  EXPECT_NE(key->context, request_key(base, url, "Bearer k1"));

  auto reworded = request("be brief", R"("please design a cache")");
  // Only the latest user text differs, so the contexts must agree; the difference shows in the
  // text instead.
  EXPECT_EQ(similar_key(reworded, url, "Bearer k1")->context, key->context);
  auto other_earlier = request("be long", R"("design a cache")");
  EXPECT_NE(similar_key(other_earlier, url, "Bearer k1")->context, key->context);
  EXPECT_NE(similar_key(base, url, "Bearer k2")->context, key->context) << "another API key";

  // Text parts: their texts are compared, joined; the parts themselves stay in the key.
  auto parts = request("be brief", R"([{"type":"text","text":"design"},{"type":"text","text":"a cache"}])");
  const auto part_key = similar_key(parts, url, "Bearer k1");
  ASSERT_TRUE(part_key.has_value());
  EXPECT_EQ(part_key->text, "design\na cache");
  // A plain string and a list of parts are different shapes, so they never share a context here,
  // however close their words are.
  EXPECT_NE(part_key->context, key->context);
  // The number and type of the parts stay the same and only their texts change, which is what
  // keeps the context equal.
  auto parts_reworded = request("be brief", R"([{"type":"text","text":"make"},{"type":"text","text":"one"}])");
  EXPECT_EQ(similar_key(parts_reworded, url, "Bearer k1")->context, part_key->context);

  // The latest user message is found behind later messages of other roles.
  auto answered = request("be brief", R"("design a cache")", R"(,{"role":"assistant","content":"ok"})");
  auto answered_other = request("be brief", R"("design a queue")", R"(,{"role":"assistant","content":"ok"})");
  // The last message here is the assistant's "ok", so code that simply took the last message would
  // fail.
  EXPECT_EQ(similar_key(answered, url, "Bearer k1")->text, "design a cache");
  EXPECT_EQ(similar_key(answered, url, "Bearer k1")->context, similar_key(answered_other, url, "Bearer k1")->context);

  auto no_user = parse(R"({"model":"m","messages":[{"role":"system","content":"hi"}],"temperature":0})");
  EXPECT_FALSE(similar_key(no_user, url, std::nullopt).has_value());
  // The argument is an empty JSON string: a user message exists but has no text to compare, so
  // there is no key, just as with no user message at all.
  auto empty = request("be brief", R"("")");
  EXPECT_FALSE(similar_key(empty, url, std::nullopt).has_value());
}

}  // namespace
}  // namespace quellmir::cache
