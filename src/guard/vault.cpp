/*
 * Derives placeholders from values with a keyed hash and keeps, for a limited time, the value
 * behind each one. A scope, hashed from the authorization, goes into both the placeholder and the
 * map key, so a value remembered under one scope is not recalled under another. remember adds or
 * renews an entry and then evicts; recall only reads. The entries, their expiry order and the
 * counts per scope change together under one mutex.
 */
#include "guard/vault.hpp"

#include <cstring>
#include <random>

namespace quellmir::guard {

namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// `b` must be from 1 to 63, since a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

}  // namespace

bool is_placeholder(std::string_view s) {
  if (s.size() != kPlaceholderSize || !s.starts_with(kPlaceholderPrefix)) return false;
  for (const char c : s.substr(kPlaceholderPrefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

std::uint64_t keyed_hash(const std::array<std::uint64_t, 2>& key, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  std::uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, data.data() + i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The final block holds the 0 to 7 leftover bytes, with the length modulo 256 in its top byte.
  // For 10 bytes, two fill the low 16 bits and the top byte is 10.
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t k = 0; i + k < n; ++k) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
  }
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// A limit of 0 becomes 1; otherwise remember would evict each entry it had just added.
Vault::Vault(std::array<std::uint64_t, 2> key, std::chrono::seconds ttl, std::size_t max_entries)
    : key_(key), ttl_(ttl), max_entries_(max_entries == 0 ? 1 : max_entries) {}

std::array<std::uint64_t, 2> Vault::random_key() {
  std::random_device rd;
  auto word = [&] { return (static_cast<std::uint64_t>(rd()) << 32) | rd(); };
  return {word(), word()};
}

std::uint64_t Vault::scope_of(std::optional<std::string_view> authorization) const {
  // The explicit length keeps the leading zero byte. As the other input starts with "auth:", a
  // missing authorization and an empty one hash different data.
  if (!authorization) return keyed_hash(key_, std::string_view("\0none", 5));
  std::string tagged = "auth:";
  tagged += *authorization;
  return keyed_hash(key_, tagged);
}

std::string Vault::placeholder(std::uint64_t scope, std::string_view value) const {
  // The scope takes a fixed number of bytes, so where the value begins is unambiguous. The same
  // key, scope and value give the same placeholder each time.
  std::string data(reinterpret_cast<const char*>(&scope), sizeof scope);
  data += value;
  std::uint64_t h = keyed_hash(key_, data);
  std::string out(kPlaceholderPrefix);
  // Twelve characters of five bits each use the low 60 bits of the hash.
  for (int i = 0; i < 12; ++i) {
    out += kBase32[h & 31];
    h >>= 5;
  }
  return out;
}

std::string Vault::map_key(std::uint64_t scope, std::string_view placeholder) {
  std::string k(reinterpret_cast<const char*>(&scope), sizeof scope);
  k += placeholder;
  return k;
}

void Vault::evict(Clock::time_point now) {
  // The caller must hold mutex_. Items are queued as they are remembered, so the front expires
  // first as long as `now` does not go backwards; over the limit, the entry renewed longest ago
  // goes first.
  while (!order_.empty() && (entries_.size() > max_entries_ || order_.front().expires <= now)) {
    Order item = std::move(order_.front());
    order_.pop_front();
    const auto it = entries_.find(item.key);
    // Renewed since: a later item of the order stands for it.
    if (it == entries_.end() || it->second.generation != item.generation) continue;
    const std::string& k = item.key;
    std::uint64_t scope;
    // Reads back the scope that map_key wrote at the start of the key, so the two layouts must
    // agree.
    std::memcpy(&scope, k.data(), sizeof scope);
    if (const auto s = per_scope_.find(scope); s != per_scope_.end() && --s->second == 0) {
      per_scope_.erase(s);
    }
    entries_.erase(it);
  }
}

void Vault::remember(std::uint64_t scope, std::string_view placeholder, std::string_view value,
                     Clock::time_point now) {
  std::string k = map_key(scope, placeholder);
  const auto expires = now + ttl_;
  std::lock_guard lock(mutex_);
  const std::uint64_t generation = ++generation_;
  // For a known key try_emplace leaves the entry alone, and only its expiry and generation are
  // renewed, which makes its older order item stale. The map copies `k`, so it can still be moved
  // into the order below.
  auto [it, inserted] = entries_.try_emplace(k, Entry{std::string(value), expires, generation});
  if (inserted) {
    ++per_scope_[scope];
  } else {
    it->second.expires = expires;
    it->second.generation = generation;
  }
  order_.push_back({std::move(k), expires, generation});
  // Renewals add to the order too; it is compacted once it holds twice the entries.
  evict(now);
  // Each entry has exactly one order item with its generation, so compaction leaves as many items
  // as entries. With a limit of 100 it runs once the order passes 216.
  if (order_.size() > 2 * max_entries_ + 16) {
    std::deque<Order> kept;
    for (auto& item : order_) {
      const auto e = entries_.find(item.key);
      if (e != entries_.end() && e->second.generation == item.generation) kept.push_back(std::move(item));
    }
    order_.swap(kept);
  }
}

std::optional<std::string> Vault::recall(std::uint64_t scope, std::string_view placeholder,
                                         Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(map_key(scope, placeholder));
  // An expired entry may still be in the map, because only remember evicts, so the time is checked
  // here too.
  if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.value;
}

bool Vault::holds(std::uint64_t scope) const {
  std::lock_guard lock(mutex_);
  // A scope's count is erased when it reaches zero, so being present means it has at least one
  // entry.
  return per_scope_.contains(scope);
}

std::size_t Vault::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quellmir::guard
