/*
 * Checks a pooling allocator from two sides: which addresses come back after a free, and whether
 * memory holds what was written to it. The address tests depend on per-thread free lists, so they
 * skip themselves when pooling is off. The content tests run either way, first on raw arrays and
 * then through an HTTP header container.
 */
#include "text/small_pool.hpp"

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

namespace quellmir::text {
namespace {

TEST(SmallPool, FreedBlocksComeBackOnTheSameThreadUpToTheLimit) {
  if (!detail::kSmallPoolOn) GTEST_SKIP() << "every block goes to the heap under AddressSanitizer";
  SmallPoolAllocator<char> alloc;
  // More than a list keeps: the surplus goes back to the heap.
  constexpr std::size_t kFreed = detail::kSmallPoolKeep + 40;
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < kFreed; ++i) {
    blocks.push_back(alloc.allocate(50));
    std::memset(blocks.back(), 'x', 50);
  }
  const std::set<char*> freed(blocks.begin(), blocks.end());
  // Nothing is freed until all blocks are allocated, so the addresses in the set are distinct.
  for (char* p : blocks) alloc.deallocate(p, 50);
  // Any size of the same class (33-64 bytes) takes from the same list.
  std::vector<char*> again;
  for (std::size_t i = 0; i < detail::kSmallPoolKeep; ++i) {
    again.push_back(alloc.allocate(i % 2 == 0 ? 33 : 64));
    EXPECT_TRUE(freed.contains(again.back())) << "block " << i;
  }
  // Sizes must match the allocation: even indexes got 33 bytes, odd ones 64.
  for (std::size_t i = 0; i < again.size(); ++i) alloc.deallocate(again[i], i % 2 == 0 ? 33 : 64);
}

TEST(SmallPool, BlockFreedOnAnotherThreadJoinsThatThreadsLists) {
  if (!detail::kSmallPoolOn) GTEST_SKIP() << "every block goes to the heap under AddressSanitizer";
  SmallPoolAllocator<char> alloc;
  char* here = alloc.allocate(100);
  bool reused_there = false;
  std::thread([&] {
    alloc.deallocate(here, 100);
    char* there = alloc.allocate(100);
    reused_there = there == here;
    alloc.deallocate(there, 100);
  }).join();  // the thread's lists are emptied as it ends
  // The join comes first, so this read cannot race with the thread's write.
  EXPECT_TRUE(reused_there);
}

TEST(SmallPool, LargeAndSmallRequestsHoldTheirBytes) {
  SmallPoolAllocator<std::uint64_t> alloc;
  // Counts are 8-byte elements: 8, 32, 256, 264 and 8000 bytes.
  for (const std::size_t n : {1u, 4u, 32u, 33u, 1000u}) {
    std::uint64_t* p = alloc.allocate(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = i * 7;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], i * 7);
    alloc.deallocate(p, n);
  }
}

TEST(SmallPool, BeastFieldsOverThePoolBehaveAsUsual) {
  boost::beast::http::basic_fields<SmallPoolAllocator<char>> fields;
  for (int round = 0; round < 3; ++round) {
    fields.insert("x-first", "one");
    fields.insert(boost::beast::http::field::content_type, "application/json");
    fields.insert("x-long", std::string(300, 'v'));  // beyond the largest block
    EXPECT_EQ(fields["X-First"], "one");
    EXPECT_EQ(fields[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(fields["x-long"].size(), 300u);
    fields.erase("x-first");
    EXPECT_EQ(fields.count("x-first"), 0u);
    // Three inserts less one erase leave two; insert appends, so without the clear below the
    // second round would count four.
    EXPECT_EQ(std::distance(fields.begin(), fields.end()), 2);
    fields.clear();
  }
}

}  // namespace
}  // namespace quellmir::text
