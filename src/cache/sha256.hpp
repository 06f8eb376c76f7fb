#pragma once
// SHA-256 for cache keys, from the outbound folder, which alone includes the TLS library.

#include <array>
#include <string_view>

#include "outbound/digest.hpp"

namespace quellmir::cache {

using Digest = http::Digest;
using Sha256 = http::Sha256;
using http::sha256;

/// Lower-case hexadecimal form of a digest.
std::string_view to_hex(const Digest& d, std::array<char, 64>& out) noexcept;

}  // namespace quellmir::cache
