// The SQLite store: entries kept and served whole, expiry, the size cap, folders and
// files made private, a broken file refused, and entries that survive a killed writer.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <thread>
#include <vector>

#include "cache/store.hpp"
#include "support/temp_dir.hpp"

namespace quellmir::cache {
namespace {

// The same number gives the same key in any process, which lets the parent look up what a forked
// child stored.
Digest key_of(std::uint64_t i) { return sha256("entry " + std::to_string(i)); }

// A body of `size` bytes that differs for every `i`.
std::string body_of(std::uint64_t i, std::size_t size) {
  std::string out(size, ' ');
  // Entry 1 starts with "fmt": 31 % 26 = 5, 38 % 26 = 12 and 45 % 26 = 19. Neighbouring bytes
  // differ, so a body that was cut or shifted does not compare equal.
  for (std::size_t k = 0; k < size; ++k) out[k] = static_cast<char>('a' + (i * 31 + k * 7) % 26);
  return out;
}

Entry entry_of(std::uint64_t i, std::size_t size) {
  return Entry{.content_type = "application/json", .body = body_of(i, size), .stream = false};
}

// A path that cannot be read gives 0, which fails against the expected modes. The mask drops the
// file type bits and keeps the permissions.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777u;
}

class StoreTest : public ::testing::Test {
 protected:
  // The defaults of 1 GiB and one hour keep the cap and expiry out of tests that do not ask for
  // them. On failure it returns null, so callers assert the pointer before using it. The now
  // callback holds this, so a store must not outlive its fixture.
  std::shared_ptr<Store> open(std::uint64_t max_bytes = 1ull << 30, std::chrono::seconds ttl = std::chrono::hours(1)) {
    auto s = Store::open(StoreOptions{.dir = dir(), .ttl = ttl, .max_bytes = max_bytes, .now = [this] {
                                        return clock_->load();
                                      }});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    return s ? *s : nullptr;
  }
  // Two levels that do not exist yet, so opening a store has to create the parent folder too.
  std::filesystem::path dir() const { return tmp_.path() / "a" / "cache"; }

  testing_support::TempDir tmp_;
  // Time in seconds, moved only by the tests. It is atomic because a store may read it from its
  // writer thread while a test advances it.
  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
};

TEST_F(StoreTest, KeepsEntriesWholeAcrossReopeningInPrivateFiles) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->find(key_of(1)).has_value());
    ASSERT_TRUE(store->put(key_of(1), entry_of(1, 5000)));
    ASSERT_TRUE(store->put(key_of(2), Entry{.content_type = "text/event-stream", .body = "data: [DONE]\n\n", .stream = true}));
    // A put may return while its entry is still queued; flush() waits until it is committed, so
    // the counts below are settled.
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(store->entries(), 2u);
    // The 14 is the second body: 12 characters and two newlines. Keys and content types are not
    // counted.
    EXPECT_EQ(store->bytes(), 5000u + 14u);
  }
  EXPECT_EQ(mode_of(tmp_.path() / "a"), 0700u) << "every folder made is private";
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(store_file(dir())), 0600u);

  // The first store was closed at the end of its block, so what is found now must come from the
  // file.
  auto again = open();
  ASSERT_TRUE(again);
  const auto one = again->find(key_of(1));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->body, body_of(1, 5000));
  EXPECT_EQ(one->content_type, "application/json");
  EXPECT_FALSE(one->stream);
  const auto two = again->find(key_of(2));
  ASSERT_TRUE(two.has_value());
  EXPECT_TRUE(two->stream);
  EXPECT_EQ(two->body, "data: [DONE]\n\n");
}

TEST_F(StoreTest, TwoStoresOnOneFolderSeeEachOthersEntries) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->put(key_of(1), entry_of(1, 100)));
  ASSERT_TRUE(b->put(key_of(2), entry_of(2, 100)));
  // Both queues must reach the file first, since the file is all the two stores share.
  ASSERT_TRUE(a->flush());
  ASSERT_TRUE(b->flush());
  EXPECT_TRUE(b->find(key_of(1)).has_value());
  EXPECT_TRUE(a->find(key_of(2)).has_value());
}

TEST_F(StoreTest, ExpiredEntriesAreNotServed) {
  auto store = open(1ull << 30, std::chrono::minutes(10));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put(key_of(1), entry_of(1, 10)));
  ASSERT_TRUE(store->flush());
  *clock_ += 599;
  // The lifetime is 600 s. At an age of 599 the entry is served and at exactly 600 it is not, so
  // the end itself is excluded.
  EXPECT_TRUE(store->find(key_of(1)).has_value()) << "within its lifetime";
  *clock_ += 1;
  EXPECT_FALSE(store->find(key_of(1)).has_value()) << "at its lifetime's end";
  // The writer looks for expired entries at most every 10 s (the lookup above may have
  // started a pass already); its next pass after that drops the entry from the file.
  *clock_ += 10;
  // This put gives the writer work 610 s after the first entry was stored. Only the second entry
  // may be left in the count afterwards.
  ASSERT_TRUE(store->put(key_of(2), entry_of(2, 10)));
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(store->entries(), 1u);
}

TEST(Cosine, OfVectors) {
  const std::vector<float> a{1, 0}, b{0, 2}, c{3, 3}, zero{0, 0}, longer{1, 0, 0};
  EXPECT_DOUBLE_EQ(cosine(a, a), 1.0);
  EXPECT_DOUBLE_EQ(cosine(a, b), 0.0);
  // The product is 3 and the lengths are 1 and the root of 18, so the result is 3 / 4.243 =
  // 0.7071, the root of one half. The length of a vector has no influence.
  EXPECT_NEAR(cosine(a, c), std::sqrt(0.5), 1e-9);
  // A zero vector has no direction, and dividing by its length would give NaN, so 0 is returned
  // instead.
  EXPECT_EQ(cosine(a, zero), 0.0);
  EXPECT_EQ(cosine(a, longer), 0.0) << "lengths differ";
}

TEST_F(StoreTest, SimilarEntriesAreFoundByContextAndVector) {
  auto store = open(1ull << 30, std::chrono::minutes(10));
  ASSERT_TRUE(store);
  const Digest context = sha256("conversation");
  auto similar = [&](std::vector<float> v) { return Similarity{.context = context, .vector = std::move(v)}; };
  ASSERT_TRUE(store->put(key_of(1), entry_of(1, 10), similar({1, 0, 0})));
  ASSERT_TRUE(store->put(key_of(2), entry_of(2, 10), similar({0, 1, 0})));
  ASSERT_TRUE(store->put(key_of(3), entry_of(3, 10)));  // without a vector: exact only
  // The cosine with entry 2 is 1 / sqrt(1.01), about 0.995, and with entry 1 about 0.0995. A
  // threshold of 0.9 therefore finds entry 2 alone, and 0.999 finds nothing.
  const std::vector<float> near_two{0.1f, 1, 0};
  // The same lookups run before and after the flush, so an entry must be findable by similarity
  // while it waits in the queue as well as once it is committed.
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "queued");
    if (committed) {
      ASSERT_TRUE(store->flush());
    }
    const auto found = store->find_similar(context, near_two, 0.9);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->body, body_of(2, 10)) << "the most similar";
    EXPECT_EQ(store->find_similar(context, near_two, 0.999), nullptr) << "under the threshold";
    EXPECT_EQ(store->find_similar(sha256("another"), near_two, 0.5), nullptr) << "another conversation";
  }
  // Reopened, the vectors are read back from the file.
  store.reset();
  store = open(1ull << 30, std::chrono::minutes(10));
  ASSERT_TRUE(store);
  // Close to entry 1 this time, with a cosine of about 0.9988 against about 0.05 for entry 2.
  const auto again = store->find_similar(context, std::vector<float>{1, 0.05f, 0}, 0.9);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, body_of(1, 10));
  *clock_ += 600;
  EXPECT_EQ(store->find_similar(context, std::vector<float>{1, 0, 0}, 0.9), nullptr) << "expired";
}

// A store written before entries had a similarity key is given its columns.
TEST_F(StoreTest, AnOlderStoreIsUpgraded) {
  // SQLite creates a missing file but not a missing folder, and no store has been opened yet to
  // make it.
  std::filesystem::create_directories(dir());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_file(dir()).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE answers(key BLOB PRIMARY KEY, created INTEGER NOT NULL, last_used INTEGER "
                           "NOT NULL, size INTEGER NOT NULL, stream INTEGER NOT NULL, content_type TEXT NOT NULL, "
                           "body BLOB NOT NULL) WITHOUT ROWID",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto store = open();
  ASSERT_TRUE(store);
  const Digest context = sha256("conversation");
  ASSERT_TRUE(store->put(key_of(1), entry_of(1, 10), Similarity{.context = context, .vector = {1, 2}}));
  ASSERT_TRUE(store->flush());
  // The exact lookup must work on the upgraded table as well as the similarity lookup below.
  EXPECT_TRUE(store->find(key_of(1)).has_value());
  store.reset();
  // This second opening meets a file that already has the new columns, so the upgrade must not try
  // to add them again. The temporary store lives until the end of the statement.
  EXPECT_TRUE(open()->find_similar(context, std::vector<float>{1, 2}, 0.99) != nullptr);
}

TEST_F(StoreTest, SizeCapRemovesLeastRecentlyUsedFirst) {
  // Three bodies of 300 bytes fit in 1000; a fourth makes 1200, so exactly one has to go.
  auto store = open(1000);
  ASSERT_TRUE(store);
  for (std::uint64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(store->put(key_of(i), entry_of(i, 300)));
    // Flushing before the clock moves commits each entry at its own time, 100 s apart, which
    // leaves no ties in the order of use.
    ASSERT_TRUE(store->flush());
    *clock_ += 100;
  }
  // This lookup has to count as a use: entry 1 moves from the oldest time to the newest, and entry
  // 2 becomes the next to be removed.
  ASSERT_TRUE(store->find(key_of(1)).has_value());  // 1 is now the most recently used
  ASSERT_TRUE(store->put(key_of(4), entry_of(4, 300)));
  ASSERT_TRUE(store->flush());
  EXPECT_TRUE(store->find(key_of(1)).has_value());
  EXPECT_FALSE(store->find(key_of(2)).has_value()) << "least recently used";
  EXPECT_TRUE(store->find(key_of(3)).has_value());
  EXPECT_TRUE(store->find(key_of(4)).has_value());
  EXPECT_LE(store->bytes(), 1000u);
  // Such an entry could never fit, so put() refuses it at once.
  EXPECT_FALSE(store->put(key_of(5), entry_of(5, 1001))) << "larger than the whole cap";
}

TEST_F(StoreTest, CapHoldsUnderManyLargeAnswers) {
  // 4 MiB is 4,194,304 bytes, room for 40 bodies of 102,400 bytes, so about nine tenths of the 400
  // entries must be removed again.
  constexpr std::uint64_t kCap = 4ull * 1024 * 1024;
  constexpr std::size_t kBody = 100 * 1024;
  auto store = open(kCap);
  ASSERT_TRUE(store);
  for (std::uint64_t i = 0; i < 400; ++i) {  // 40 MB written in all
    ASSERT_TRUE(store->put(key_of(i), entry_of(i, kBody)));
    // A flush after every 20 puts keeps at most 20 bodies, about 2 MB, waiting at a time.
    if (i % 20 == 19) {
      ASSERT_TRUE(store->flush());
    }
    *clock_ += 1;
  }
  ASSERT_TRUE(store->flush());
  EXPECT_LE(store->bytes(), kCap);
  // The lower bound is 4,194,304 - 2,560,000 = 1,634,304 bytes, so at least 16 bodies must remain.
  // A store that emptied itself on reaching the cap would fail here.
  EXPECT_GE(store->bytes(), kCap - 25 * kBody) << "removes no more than it must";
  EXPECT_TRUE(store->find(key_of(399)).has_value());
  EXPECT_FALSE(store->find(key_of(0)).has_value());
  // Freed pages are used again: the file stays near the cap.
  EXPECT_LE(std::filesystem::file_size(store_file(dir())), 2 * kCap);
}

TEST_F(StoreTest, ABrokenFileIsRefusedAtOpening) {
  std::filesystem::create_directories(dir());
  {
    std::ofstream f(store_file(dir()), std::ios::binary);
    f << std::string(8192, 'x');
  }
  // Opened directly, because the fixture's open() would record the expected refusal as a failure.
  // SQLite reads a file only when it is first used, so opening the store must go as far as reading
  // it.
  auto s = Store::open(StoreOptions{.dir = dir(), .now = {}});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().find("answers.sqlite3"), std::string::npos) << s.error();
}

TEST_F(StoreTest, ClearRemovesEveryEntry) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(store->put(key_of(i), entry_of(i, 1000)));
    ASSERT_TRUE(store->flush());
  }
  ASSERT_TRUE(clear_store(dir()).has_value());
  // A new store has nothing in memory, so the misses below speak for the file.
  auto store = open();
  ASSERT_TRUE(store);
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_FALSE(store->find(key_of(i)).has_value());
  EXPECT_TRUE(clear_store(tmp_.path() / "never-made").has_value()) << "nothing to clear";
}

// A store that is running while another process clears the folder lets go of the
// entries it holds in memory too: nothing cleared is served for longer than the writer's
// next look (half a second).
TEST_F(StoreTest, EntriesHeldInMemoryGoWhenAnotherProcessClears) {
  auto store = open();
  ASSERT_TRUE(store);
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(store->put(key_of(i), entry_of(i, 1000)));
  ASSERT_TRUE(store->flush());
  ASSERT_TRUE(store->lookup(key_of(0)));
  ASSERT_EQ(store->memory_entries(), 3u);
  ASSERT_TRUE(clear_store(dir()).has_value());
  bool gone = false;
  // The fixture's clock stands still here; the waiting is in real time, up to 250 rounds of 20 ms,
  // and ends as soon as memory is empty.
  for (int i = 0; i < 250 && !gone; ++i) {  // at most 5 s
    gone = store->memory_entries() == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_FALSE(store->lookup(key_of(i))) << i;
  // Stored again, an entry is held again.
  ASSERT_TRUE(store->put(key_of(0), entry_of(0, 1000)));
  ASSERT_TRUE(store->flush());
  EXPECT_TRUE(store->lookup(key_of(0)));
}

// Memory holds the most recently used entries up to its limit; the file holds them all
// and serves the others as they come, read whole.
TEST_F(StoreTest, MemoryHoldsTheMostRecentlyUsedWithinItsLimit) {
  auto s = Store::open(StoreOptions{.dir = dir(), .memory_bytes = 4000, .now = [this] { return clock_->load(); }});
  ASSERT_TRUE(s.has_value());
  auto store = *s;
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(store->put(key_of(i), entry_of(i, 1000)));
  ASSERT_TRUE(store->flush());
  // Four bodies of 1000 bytes fill the 4000 exactly, which works only if nothing but the bodies is
  // counted.
  EXPECT_EQ(store->memory_entries(), 4u);
  EXPECT_LE(store->memory_bytes(), 4000u);
  // At most four entries can be in memory, so at least the first six of this walk must be read
  // from the file.
  for (std::uint64_t i = 0; i < 10; ++i) {
    const auto e = store->lookup(key_of(i));
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->body, body_of(i, 1000)) << i;
  }
  EXPECT_EQ(store->memory_entries(), 4u);
  // The returned pointers are compared here, not the contents: both lookups must give the same
  // object.
  EXPECT_EQ(store->lookup(key_of(9)), store->lookup(key_of(9))) << "shared, not copied";
  // A quarter of 4000 is 1000, so the earlier bodies just qualify for memory and 1001 bytes do
  // not. The entry is still accepted, pushes nothing out of memory, and is served from the file
  // after the flush.
  ASSERT_TRUE(store->put(key_of(20), entry_of(20, 1001))) << "over a quarter of the limit";
  EXPECT_EQ(store->memory_entries(), 4u);
  ASSERT_TRUE(store->flush());
  EXPECT_TRUE(store->lookup(key_of(20)));
}

// A writer killed while it stores: the store opens afterwards and every entry it serves
// is the one stored.
TEST_F(StoreTest, KilledWriterLeavesOnlyWholeEntries) {
  constexpr std::uint64_t kEntries = 1000;
  // The child writes one byte here after its first flush, so the parent does not kill it before
  // something is committed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto s = Store::open(StoreOptions{.dir = dir(), .now = {}});
    // The child leaves with _exit so that it does not run exit handlers or destructors inherited
    // from the parent, such as the fixture's.
    if (!s) ::_exit(3);
    bool told = false;
    // Every round stores the same bodies under the same keys, so an entry has one right content
    // whichever round it survives from.
    for (std::uint64_t round = 0;; ++round) {
      for (std::uint64_t i = 0; i < kEntries; ++i) {
        (*s)->put(key_of(i), entry_of(i, 1000 + (i * 37) % 7000));
        // The first flush comes after entries 0 to 49, which is where the 50 at the end of the
        // test comes from.
        if (i % 50 == 49) {
          (*s)->flush();
          if (!told) {
            told = ::write(ready[1], "r", 1) == 1;
          }
        }
      }
      // Ends the child by itself if nobody kills it, so it cannot run for ever.
      if (round > 1000) ::_exit(4);
    }
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own writing end, so if the child exits early this read returns 0
  // instead of blocking.
  const bool began = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked only after the child has been killed and reaped, so a failed assertion leaves no
  // process behind.
  ASSERT_TRUE(began) << "the writer did not start";
  // Shows that the signal ended the child, and not one of its own exits with 3 or 4.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto store = Store::open(StoreOptions{.dir = dir(), .now = {}});
  ASSERT_TRUE(store.has_value()) << store.error();
  std::uint64_t found = 0;
  for (std::uint64_t i = 0; i < kEntries; ++i) {
    const auto e = (*store)->find(key_of(i));
    // A missing entry is allowed, since it may not have been committed yet; an entry that is
    // served must have the right body.
    if (!e) continue;
    ++found;
    EXPECT_EQ(e->body, body_of(i, 1000 + (i * 37) % 7000)) << "entry " << i;
  }
  EXPECT_GE(found, 50u) << "the first committed batch is there";
}

}  // namespace
}  // namespace quellmir::cache
