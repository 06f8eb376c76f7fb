#pragma once
// SHA-256 (FIPS 180-4) for cache keys. Kept here rather than borrowed from the TLS
// library, which only the outbound client includes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quellmir::cache {

using Digest = std::array<std::uint8_t, 32>;

/// An incremental SHA-256: update() any number of times, then finish() once.
class Sha256 {
 public:
  Sha256() noexcept;
  void update(std::string_view bytes) noexcept;
  /// The digest of everything given; the object is spent afterwards.
  Digest finish() noexcept;

 private:
  void block(const std::uint8_t* p) noexcept;

  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

/// The SHA-256 of `bytes`.
Digest sha256(std::string_view bytes) noexcept;

/// Lower-case hexadecimal form of a digest.
std::string_view to_hex(const Digest& d, std::array<char, 64>& out) noexcept;

}  // namespace quellmir::cache
