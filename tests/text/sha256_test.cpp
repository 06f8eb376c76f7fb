// SHA-256 against the FIPS 180 examples and lengths around the padding boundaries.

#include "text/sha256.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace quellmir::text {
namespace {

std::string hex(const Sha256Digest& d) {
  std::string out;
  for (const auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

struct Case {
  const char* name;
  std::string input;
  const char* digest;
};

std::vector<Case> cases() {
  return {
      {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block, a second one is needed.
      {"TwoBlockMessage", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"MillionA", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 64 bytes: a whole block, then a block of padding alone.
      {"OneWholeBlock", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
}

class Sha256 : public ::testing::TestWithParam<Case> {};

TEST_P(Sha256, MatchesTheKnownDigest) { EXPECT_EQ(hex(sha256(GetParam().input)), GetParam().digest); }

INSTANTIATE_TEST_SUITE_P(Inputs, Sha256, ::testing::ValuesIn(cases()), testing_support::CaseName{});

}  // namespace
}  // namespace quellmir::text
