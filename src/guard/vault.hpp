#pragma once
// Placeholders and the memory that turns them back into values: a bounded map, scoped
// to the authorization the secret came with, whose entries expire.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quellmir::guard {

/// The fixed part every placeholder starts with; 12 characters of [A-Z2-7] follow.
inline constexpr std::string_view kPlaceholderPrefix = "QMSECRET_";
inline constexpr std::size_t kPlaceholderSize = kPlaceholderPrefix.size() + 12;

/// Whether `s` has the form of a placeholder (prefix and 12 characters of [A-Z2-7]).
bool is_placeholder(std::string_view s);

/// Keyed 64-bit hash (SipHash-2-4).
std::uint64_t keyed_hash(const std::array<std::uint64_t, 2>& key, std::string_view data);

class Vault {
 public:
  using Clock = std::chrono::steady_clock;
  /// `key`: the secret key of the run, made at start-up.
  Vault(std::array<std::uint64_t, 2> key, std::chrono::seconds ttl, std::size_t max_entries);

  /// A vault with a key drawn from the system's random source.
  static std::array<std::uint64_t, 2> random_key();

  /// The scope of an authorization value (none: the scope of requests without one).
  std::uint64_t scope_of(std::optional<std::string_view> authorization) const;

  /// The placeholder of `value` in `scope`: the same for the same pair within a run.
  std::string placeholder(std::uint64_t scope, std::string_view value) const;

  /// Keeps `value` for its placeholder in `scope` until the time limit; the oldest entry
  /// goes first when the vault is full.
  void remember(std::uint64_t scope, std::string_view placeholder, std::string_view value,
                Clock::time_point now = Clock::now());

  /// The value kept for `placeholder` in `scope`, if it has not expired.
  std::optional<std::string> recall(std::uint64_t scope, std::string_view placeholder,
                                    Clock::time_point now = Clock::now()) const;

  /// Whether anything is kept for `scope` (a quick test before a restorer is set up).
  bool holds(std::uint64_t scope) const;

  std::size_t size() const;

 private:
  struct Entry {
    std::string value;
    Clock::time_point expires;
    std::uint64_t generation;
  };
  struct Order {
    std::string key;
    Clock::time_point expires;
    std::uint64_t generation;
  };
  static std::string map_key(std::uint64_t scope, std::string_view placeholder);
  void evict(Clock::time_point now);

  std::array<std::uint64_t, 2> key_;
  std::chrono::seconds ttl_;
  std::size_t max_entries_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::uint64_t, std::size_t> per_scope_;
  // Insertion order, for eviction; an item whose entry was renewed later is skipped.
  std::deque<Order> order_;
  std::uint64_t generation_ = 0;
};

}  // namespace quellmir::guard
