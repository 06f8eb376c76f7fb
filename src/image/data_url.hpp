#pragma once
// `data:` URLs with base64 payloads: taking them apart and writing them. No image library.

#include <optional>
#include <string>
#include <string_view>

namespace quellmir::image {

/// The parts of "data:<media type>[;param…];base64,<payload>"; views into the URL.
struct DataUrl {
  std::string_view media_type;
  std::string_view payload;  ///< still base64
  bool base64 = false;
};

/// Whether the URL is a data: URL (scheme compared case-insensitively).
bool is_data_url(std::string_view url) noexcept;
/// The parts of a data: URL; nothing when it has no comma.
std::optional<DataUrl> split_data_url(std::string_view url) noexcept;

/// Standard base64 (padding optional, white space skipped); nothing for any other byte
/// or a dangling single character.
std::optional<std::string> decode_base64(std::string_view text);
/// Standard base64 with padding.
std::string encode_base64(std::string_view bytes);

/// "data:<media type>;base64,<bytes in base64>".
std::string make_data_url(std::string_view media_type, std::string_view bytes);

}  // namespace quellmir::image
