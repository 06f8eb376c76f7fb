#pragma once
// Model verdicts kept in memory by the SHA-256 of the text the model classified: bounded
// (the least recently used goes first) and expiring.

#include <chrono>
#include <cstddef>
#include <cstring>
#include <list>
#include <optional>
#include <unordered_map>

#include "intent/intent.hpp"
#include "outbound/digest.hpp"

namespace quellmir::pipeline {

/// Not thread-safe: its owner serialises access.
class VerdictCache {
 public:
  using Key = http::Digest;
  using Clock = std::chrono::steady_clock;

  /// Holds at most `capacity` verdicts (0: none); each is used for `ttl` after it was
  /// put in (zero: without limit).
  VerdictCache(std::size_t capacity, Clock::duration ttl) : capacity_(capacity), ttl_(ttl) {}

  bool enabled() const noexcept { return capacity_ > 0; }

  /// The verdict kept for `key` and still fresh at `now`, made the most recently used;
  /// an expired one is dropped.
  std::optional<intent::IntentClassification> find(const Key& key, Clock::time_point now);

  /// Keeps `verdict` for `key` from `now` on, replacing an older one; drops the least
  /// recently used verdict when full.
  void insert(const Key& key, intent::IntentClassification verdict, Clock::time_point now);

  std::size_t size() const noexcept { return index_.size(); }

 private:
  struct Entry {
    Key key;
    intent::IntentClassification verdict;
    Clock::time_point stored;
  };
  struct KeyHash {
    // The digest is uniform already: any eight of its bytes make a good bucket hash.
    std::size_t operator()(const Key& key) const noexcept {
      std::size_t h = 0;
      std::memcpy(&h, key.data(), sizeof h);
      return h;
    }
  };

  std::size_t capacity_;
  Clock::duration ttl_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

}  // namespace quellmir::pipeline
