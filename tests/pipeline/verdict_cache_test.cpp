// The verdict cache on its own, with a clock the test moves: the bound, expiry and
// replacement.

#include "pipeline/verdict_cache.hpp"

#include <gtest/gtest.h>

namespace quellmir::pipeline {
namespace {

using namespace std::chrono_literals;
using intent::IntentCategory;
using intent::IntentClassification;
using Clock = VerdictCache::Clock;

VerdictCache::Key key(std::string_view text) { return http::sha256(text); }

IntentClassification verdict(IntentCategory category) { return {category, 0.9f, "r", std::nullopt}; }

std::optional<IntentCategory> found(VerdictCache& cache, std::string_view text, Clock::time_point now) {
  auto got = cache.find(key(text), now);
  if (!got) return std::nullopt;
  return got->intent;
}

const Clock::time_point t0 = Clock::time_point() + 1000h;

TEST(VerdictCache, FullDropsTheLeastRecentlyUsed) {
  VerdictCache cache(2, 1h);
  cache.insert(key("a"), verdict(IntentCategory::Shell), t0);
  cache.insert(key("b"), verdict(IntentCategory::Debug), t0);
  // Using "a" makes "b" the one to go when "c" comes.
  EXPECT_EQ(found(cache, "a", t0), IntentCategory::Shell);
  cache.insert(key("c"), verdict(IntentCategory::Review), t0);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(found(cache, "b", t0), std::nullopt);
  EXPECT_EQ(found(cache, "a", t0), IntentCategory::Shell);
  EXPECT_EQ(found(cache, "c", t0), IntentCategory::Review);
  // Untouched since, "a" is now older than "c".
  EXPECT_EQ(found(cache, "c", t0), IntentCategory::Review);
  cache.insert(key("d"), verdict(IntentCategory::Meta), t0);
  EXPECT_EQ(found(cache, "a", t0), std::nullopt);
}

TEST(VerdictCache, ExpiresTtlAfterItWasPutIn) {
  VerdictCache cache(8, 10s);
  cache.insert(key("a"), verdict(IntentCategory::Shell), t0);
  EXPECT_EQ(found(cache, "a", t0 + 9s), IntentCategory::Shell);
  // A hit does not extend the lifetime.
  EXPECT_EQ(found(cache, "a", t0 + 10s), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
  // Put in again, it counts from then.
  cache.insert(key("a"), verdict(IntentCategory::Debug), t0 + 20s);
  EXPECT_EQ(found(cache, "a", t0 + 29s), IntentCategory::Debug);
}

TEST(VerdictCache, ZeroTtlNeverExpiresAndZeroCapacityKeepsNothing) {
  VerdictCache forever(8, Clock::duration::zero());
  forever.insert(key("a"), verdict(IntentCategory::Shell), t0);
  EXPECT_EQ(found(forever, "a", t0 + 10000h), IntentCategory::Shell);

  VerdictCache off(0, 1h);
  EXPECT_FALSE(off.enabled());
  off.insert(key("a"), verdict(IntentCategory::Shell), t0);
  EXPECT_EQ(found(off, "a", t0), std::nullopt);
}

TEST(VerdictCache, InsertReplacesTheVerdictForTheSameText) {
  VerdictCache cache(2, 1h);
  cache.insert(key("a"), verdict(IntentCategory::Shell), t0);
  cache.insert(key("a"), verdict(IntentCategory::Debug), t0 + 1s);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(found(cache, "a", t0 + 1s), IntentCategory::Debug);
  // Texts differing in one byte are different keys.
  EXPECT_EQ(found(cache, "a ", t0 + 1s), std::nullopt);
}

}  // namespace
}  // namespace quellmir::pipeline
