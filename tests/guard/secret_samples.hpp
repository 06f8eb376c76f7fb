#pragma once
// Made-up secrets in each issuer's published format, built from a fixed seed so that
// no real credential is in the sources and the formats are exact.

#include <cstdint>
#include <string>
#include <string_view>

namespace quellmir::guard::samples {

inline constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kUpperBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kHex = "0123456789abcdef";

/// `n` characters of `alphabet`, the same for the same seed.
inline std::string chars(std::string_view alphabet, std::size_t n, std::uint64_t seed) {
  std::string out;
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += alphabet[x % alphabet.size()];
  }
  return out;
}

inline std::string pem_body(std::uint64_t seed) {
  std::string out;
  for (int line = 0; line < 4; ++line) out += chars(kBase64, 64, seed + line) + "\n";
  return out;
}

}  // namespace quellmir::guard::samples
