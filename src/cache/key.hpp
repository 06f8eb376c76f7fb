#pragma once
// Which chat-completion requests the answer cache may serve, and the key of each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cache/sha256.hpp"
#include "types/chat.hpp"

namespace quellmir::cache {

/// Why a request is or is not looked up.
enum class Eligibility : std::uint8_t {
  Eligible,
  /// Neither temperature 0 nor `x-quellmir-cache: use`.
  NotDeterministic,
  /// `n` other than 1.
  ManyChoices,
  /// `cache-control: no-cache`/`no-store` or `x-quellmir-cache: skip`.
  Refused,
};

/// The verdict for `request` with the client's `cache-control` and `x-quellmir-cache`
/// header values (empty when absent).
Eligibility eligibility(const types::ChatCompletionRequest& request, std::string_view cache_control,
                        std::string_view cache_header) noexcept;

/// The top-level members of `extra` (`,"key":value` each, compact), sorted by key bytes
/// and joined again; members with equal keys keep their order.
std::string sorted_members(std::string_view extra);

/// The key of `request` sent to `url` with `authorization`: a SHA-256 over the request
/// as written for sending with its unknown top-level members in key order, the URL, and
/// a SHA-256 of the authorization (so the key never holds the credential and never
/// matches another one). `request` is left as it came: its unknown members are moved
/// out while it is written, then back.
Digest request_key(types::ChatCompletionRequest& request, std::string_view url,
                   std::optional<std::string_view> authorization);

/// What a request is compared by when its exact key misses: the key of everything but
/// the text of its latest user message, and that text.
struct SimilarKey {
  Digest context{};
  std::string text;
};

/// The similarity key of `request`, made as request_key makes its key but with the text
/// of the latest user message (a plain text, or each text part) left empty; nullopt when
/// there is no user message or its text is empty. `request` is left as it came.
std::optional<SimilarKey> similar_key(types::ChatCompletionRequest& request, std::string_view url,
                                      std::optional<std::string_view> authorization);

}  // namespace quellmir::cache
