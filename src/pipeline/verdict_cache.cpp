/*
 * Keeps verdicts in a list ordered by use and finds them through a hash index of list iterators;
 * both must change together. Splicing a node to the front leaves its iterator valid, so a
 * reordering needs no index update.
 */
#include "pipeline/verdict_cache.hpp"

#include <utility>

namespace quellmir::pipeline {

std::optional<intent::IntentClassification> VerdictCache::find(const Key& key, Clock::time_point now) {
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  const auto entry = found->second;
  // An entry aged exactly `ttl_` has already expired.
  if (ttl_ > Clock::duration::zero() && now - entry->stored >= ttl_) {
    order_.erase(entry);
    index_.erase(found);
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, entry);
  return entry->verdict;
}

void VerdictCache::insert(const Key& key, intent::IntentClassification verdict, Clock::time_point now) {
  if (capacity_ == 0) return;
  if (const auto found = index_.find(key); found != index_.end()) {
    found->second->verdict = std::move(verdict);
    found->second->stored = now;
    order_.splice(order_.begin(), order_, found->second);
    return;
  }
  if (index_.size() >= capacity_) {
    // The index goes first, as its key is read from the node that pop_back destroys.
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, std::move(verdict), now});
  index_.emplace(key, order_.begin());
}

}  // namespace quellmir::pipeline
