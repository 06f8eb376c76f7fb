// Placeholders and the vault: form, stability, scope, expiry and the bound.

#include "guard/vault.hpp"

#include <gtest/gtest.h>

namespace quellmir::guard {
namespace {

using namespace std::chrono_literals;

TEST(Vault, PlaceholderIsStablePerScopeAndOfTheFixedForm) {
  Vault v({1, 2}, 3600s, 16);
  const auto a = v.scope_of("Bearer one");
  const auto b = v.scope_of("Bearer two");
  EXPECT_NE(a, b);
  // No credentials at all and an empty one are kept apart: nullopt and "" must give two scopes.
  EXPECT_NE(v.scope_of(std::nullopt), v.scope_of(""));
  const std::string p = v.placeholder(a, "s3cret-value");
  EXPECT_TRUE(is_placeholder(p)) << p;
  EXPECT_EQ(p, v.placeholder(a, "s3cret-value"));
  EXPECT_NE(p, v.placeholder(a, "s3cret-valuf"));
  // Another run (another key) gives another placeholder.
  EXPECT_NE(p, Vault({3, 4}, 3600s, 16).placeholder(a, "s3cret-value"));
  // Both carry the prefix and twelve characters after it, so it is the character set that has to
  // reject them: the digit 1 in the first, lower case in the second.
  EXPECT_FALSE(is_placeholder("QMSECRET_ABCDEFGHIJK1"));
  EXPECT_FALSE(is_placeholder("QMSECRET_abcdefghijkl"));
}

TEST(Vault, RecallOnlyInTheSameScopeAndBeforeExpiry) {
  Vault v({1, 2}, 60s, 16);
  const auto now = Vault::Clock::now();
  const auto a = v.scope_of("Bearer one");
  const auto b = v.scope_of("Bearer two");
  const std::string p = v.placeholder(a, "value-1");
  v.remember(a, p, "value-1", now);
  // The time is passed in, so expiry is tested without sleeping. With a lifetime of 60s the value
  // is still there at 59s and already gone at exactly 60s.
  EXPECT_EQ(v.recall(a, p, now + 59s), "value-1");
  EXPECT_EQ(v.recall(b, p, now), std::nullopt);
  EXPECT_EQ(v.recall(a, p, now + 60s), std::nullopt);
  EXPECT_TRUE(v.holds(a));
  EXPECT_FALSE(v.holds(b));
}

TEST(Vault, TenThousandSecretsStayWithinTheBound) {
  Vault v({1, 2}, 3600s, 1000);
  const auto scope = v.scope_of("Bearer k");
  const auto now = Vault::Clock::now();
  std::vector<std::string> placeholders;
  // Entry 0 is renewed in each round and so stays young. Entry 10 is stored once and has 9989
  // newer ones after it at the end, far beyond the bound of 1000, so it must have been evicted.
  for (int i = 0; i < 10000; ++i) {
    const std::string value = "secret-" + std::to_string(i);
    placeholders.push_back(v.placeholder(scope, value));
    v.remember(scope, placeholders.back(), value, now);
    // Renewals of one entry do not grow the order without end.
    v.remember(scope, placeholders.front(), "secret-0", now);
  }
  EXPECT_LE(v.size(), 1000u);
  EXPECT_EQ(v.recall(scope, placeholders.back(), now), "secret-9999");
  EXPECT_EQ(v.recall(scope, placeholders[10], now), std::nullopt);  // the oldest went first
  EXPECT_EQ(v.recall(scope, placeholders.front(), now), "secret-0");  // kept fresh
}

}  // namespace
}  // namespace quellmir::guard
