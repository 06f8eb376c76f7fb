#include "outbound/digest.hpp"

#include <new>

#include <openssl/evp.h>

namespace quellmir::http {

namespace {

// Fetched once: a fetch per digest would look the algorithm up each time.
const EVP_MD* sha256_method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Neither fails but for want of memory.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), sha256_method(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256::update(std::string_view bytes) noexcept { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

Digest Sha256::finish() noexcept {
  Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
  return out;
}

Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace quellmir::http
