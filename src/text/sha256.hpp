#pragma once
// SHA-256 (FIPS 180-4) of a byte string, for keys that must not collide by accident or
// by design.

#include <array>
#include <cstdint>
#include <string_view>

namespace quellmir::text {

using Sha256Digest = std::array<std::uint8_t, 32>;

/// Returns the SHA-256 digest of `bytes`.
Sha256Digest sha256(std::string_view bytes) noexcept;

}  // namespace quellmir::text
