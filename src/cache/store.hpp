#pragma once
// The answer cache's store: one SQLite file (WAL mode) in the cache folder. Lookups are
// point reads on the caller's thread; writes are queued and committed in batches by one
// writer thread, which also drops expired entries and keeps the whole under its cap by
// removing the least recently used ones.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cache/sha256.hpp"

namespace quellmir::cache {

/// One stored answer.
struct Entry {
  std::string content_type;
  /// The answer's body bytes; for a stream, its events through `data: [DONE]`.
  std::string body;
  bool stream = false;
};

/// What a stored answer is compared by when a request misses its exact key: the key of
/// its conversation without the latest user message's text, and that text's embedding.
struct Similarity {
  Digest context{};
  std::vector<float> vector;
};

/// The cosine similarity of two vectors; 0 when their lengths differ or one is zero.
double cosine(std::span<const float> a, std::span<const float> b) noexcept;

struct StoreOptions {
  std::filesystem::path dir;
  /// An entry older than this is neither served nor kept.
  std::chrono::seconds ttl{std::chrono::minutes(60)};
  /// The sum of the stored bodies is kept at or below this.
  std::uint64_t max_bytes = 1024ull * 1024 * 1024;
  /// The most recently used entries are also held in memory up to this many body bytes,
  /// so that a hit on them reads nothing from the file; 0 holds none.
  std::uint64_t memory_bytes = 32ull * 1024 * 1024;
  /// Wall-clock seconds; replaceable for tests.
  std::function<std::int64_t()> now;
};

/// The file of the store in `dir`.
std::filesystem::path store_file(const std::filesystem::path& dir);

class Store {
 public:
  /// Opens the store in `options.dir`, creating the folder (0700) and the file (0600)
  /// when missing. A store that cannot be opened, or that is not a database, gives an
  /// error text (the caller logs it and goes without a cache).
  static std::expected<std::shared_ptr<Store>, std::string> open(StoreOptions options);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// The entry stored under `key` and not expired; null when there is none or the store
  /// has failed. Served from memory when it was used lately, else one indexed read on the
  /// calling thread. The entry is shared, never changed.
  std::shared_ptr<const Entry> lookup(const Digest& key);
  /// The same, copied.
  std::optional<Entry> find(const Digest& key) {
    auto e = lookup(key);
    return e ? std::optional<Entry>(*e) : std::nullopt;
  }
  /// The not expired entry stored with `context` whose vector is the most similar to
  /// `vector`, when its cosine similarity is at least `threshold`. Reads the most recently
  /// used candidates only (a bounded number), on the calling thread.
  std::shared_ptr<const Entry> find_similar(const Digest& context, std::span<const float> vector, double threshold);
  /// Queues `entry` for storing under `key` (with what it is compared by, when given);
  /// false when the store has failed or its queue is full (then nothing is stored).
  bool put(const Digest& key, Entry entry, std::optional<Similarity> similarity = std::nullopt);
  /// Waits until everything queued so far is committed (or `limit` passes); false on
  /// time-out or failure.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(30));

  /// Entries and body bytes in the store as of the writer's last pass.
  std::uint64_t entries() const noexcept { return entries_.load(std::memory_order_relaxed); }
  std::uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
  /// Entries and body bytes held in memory.
  std::uint64_t memory_entries() const;
  std::uint64_t memory_bytes() const;
  /// False once a database error turned the store off.
  bool working() const noexcept { return !failed_.load(std::memory_order_relaxed); }

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  void run_writer();
  void fail(std::string_view what, int code);

  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> entries_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> failed_{false};
  std::thread writer_;
};

/// Removes every entry of the store in `dir` (a missing store is already empty).
std::expected<void, std::string> clear_store(const std::filesystem::path& dir);

}  // namespace quellmir::cache
