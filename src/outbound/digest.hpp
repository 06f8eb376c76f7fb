#pragma once
// SHA-256 from the TLS library (which uses the processor's SHA instructions where it
// has them), for callers that must not include it themselves.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

struct evp_md_ctx_st;

namespace quellmir::http {

using Digest = std::array<std::uint8_t, 32>;

/// An incremental SHA-256: update() any number of times, then finish() once.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes) noexcept;
  /// The digest of everything given; the object is spent afterwards.
  Digest finish() noexcept;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

/// The SHA-256 of `bytes`.
Digest sha256(std::string_view bytes);

}  // namespace quellmir::http
