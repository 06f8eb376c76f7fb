/*
 * Writes each digest byte as two digits, high half first, into the caller's array, which the
 * returned view points into.
 */
#include "cache/sha256.hpp"

namespace quellmir::cache {

std::string_view to_hex(const Digest& d, std::array<char, 64>& out) noexcept {
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0xf];
  }
  return {out.data(), out.size()};
}

}  // namespace quellmir::cache
