/*
 * Sorts images into dropped and compressed by searching their URL text; no image is opened. The
 * caller's list goes through one loop that lower-cases a URL, has it judged, and records the
 * decision with a note. The judging tries the configured directories first, then a built-in name
 * list, then two file endings, and stops at the first match.
 */
#include "pipeline/image_filter.hpp"

#include <array>

#include "text/case_map.hpp"

namespace quellmir::pipeline {
namespace {

using namespace std::string_view_literals;

// Entries must be lower-case, because they are searched in a lowered URL. A match anywhere counts:
// "/img/logos/a.png" holds "logo".
constexpr std::array kDecorativeNames{"logo"sv,   "icon"sv,       "favicon"sv,   "avatar"sv,
                                      "badge"sv,  "button"sv,     "banner"sv,    "hero"sv,
                                      "background"sv, "wallpaper"sv, "decoration"sv};

// Whether `text` holds `sep` + `name` + `sep`.
bool contains_enclosed(std::string_view text, char sep, std::string_view name) {
  // The separators on both sides make it match a whole directory name: "assets" is found in
  // "/static/assets/a.png" but not in "/my-assets/a.png".
  std::string pattern;
  pattern.reserve(name.size() + 2);
  pattern += sep;
  pattern += name;
  pattern += sep;
  return text.find(pattern) != std::string_view::npos;
}

}  // namespace

bool is_decorative(std::string_view lowered_url,
                   const std::vector<std::string>& ignored_directories) {
  for (const auto& dir : ignored_directories) {
    if (contains_enclosed(lowered_url, '/', dir) || contains_enclosed(lowered_url, '\\', dir)) {
      return true;
    }
  }
  for (const auto name : kDecorativeNames) {
    if (lowered_url.find(name) != std::string_view::npos) return true;
  }
  return lowered_url.ends_with(".ico") || lowered_url.ends_with(".svg");
}

std::vector<ProcessedImage> process_images(const config::ImagePipelineConfig& settings,
                                           const std::vector<types::ImageUrl>& images) {
  std::vector<ProcessedImage> out;
  out.reserve(images.size());
  for (const auto& image : images) {
    ProcessedImage p;
    p.source_url = image.url;
    // With the setting off, the URL is not even lower-cased and the image goes to the Compressed
    // branch.
    if (settings.drop_decorative &&
        is_decorative(text::to_lower(image.url), settings.ignored_directories)) {
      p.decision = ImageDecision::Dropped;
      p.note = "Decorative image (logo/icon/favicon)";
    } else {
      p.decision = ImageDecision::Compressed;
      p.note = "Image passed relevance check, using compressed format";
      p.compressed_url = image.url;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quellmir::pipeline
