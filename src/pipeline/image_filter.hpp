#pragma once
// The image relevance filter: decorative images (logos, icons, favicons, …) are told
// apart from relevant ones by their URL text alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace quellmir::pipeline {

enum class ImageDecision : std::uint8_t {
  Dropped,     ///< decorative, not passed on
  Compressed,  ///< kept, to be passed on in compressed form
};

struct ProcessedImage {
  /// The URL as received, not lower-cased.
  std::string source_url;
  ImageDecision decision = ImageDecision::Compressed;
  std::string note;
  /// A copy of the URL for Compressed; absent for Dropped.
  std::optional<std::string> compressed_url;

  bool operator==(const ProcessedImage&) const = default;
};

/// Whether a lower-cased URL looks decorative: it holds "/D/" or "\D\" for an entry D of
/// `ignored_directories` (taken as configured), or one of the decorative names ("logo",
/// "icon", …), or it ends with ".ico" or ".svg". Plain substring tests.
bool is_decorative(std::string_view lowered_url,
                   const std::vector<std::string>& ignored_directories);

/// One record per image, in order: Dropped when the lower-cased URL is decorative and
/// `drop_decorative` is set, Compressed otherwise.
std::vector<ProcessedImage> process_images(const config::ImagePipelineConfig& settings,
                                           const std::vector<types::ImageUrl>& images);

}  // namespace quellmir::pipeline
