#pragma once
// The image stage over a conversation bound for the upstream: every image part of every
// message is dropped when decorative (URLs that name a file), made smaller (data: URLs)
// or, when asked, turned into text, in place. Bad images go on as they came.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "image/prepare.hpp"
#include "llm/llm_client.hpp"
#include "types/chat.hpp"

namespace quellmir::image {
class BlockingPool;
}

namespace quellmir::pipeline {

/// What the stage did to one request's images.
struct ImageSummary {
  std::size_t kept = 0;     ///< passed on, not scaled (re-encoded smaller or as they came)
  std::size_t dropped = 0;  ///< decorative, removed
  std::size_t resized = 0;  ///< scaled down to max-dimension
  std::size_t to_text = 0;  ///< replaced by OCR text or a caption
  std::size_t failed = 0;   ///< unreadable or refused, passed on as they came
  std::uint64_t bytes_in = 0;   ///< decoded bytes of the data: images received
  std::uint64_t bytes_out = 0;  ///< decoded bytes of the data: images sent
  std::size_t images() const noexcept { return kept + dropped + resized + to_text + failed; }
  bool operator==(const ImageSummary&) const = default;
};

/// The number of image parts in `messages`.
std::size_t count_image_parts(const std::vector<types::ChatMessage>& messages);

/// Built once per pipeline; shared read-only by concurrent requests (the cache locks
/// itself, the blocking pool starts with the first image).
class ImageStage {
 public:
  explicit ImageStage(const config::Config& config);
  ~ImageStage();
  ImageStage(const ImageStage&) = delete;
  ImageStage& operator=(const ImageStage&) = delete;

  /// Processes every image part of `messages` in place (see the file comment), asking
  /// `llm` for captions when replace-with-text needs one. Decoding runs on the blocking
  /// pool. Logs one WARN per bad image and one INFO summary when there were images.
  boost::asio::awaitable<ImageSummary> run(std::vector<types::ChatMessage>& messages,
                                           const llm::LlmClient& llm) const;

  const image::Options& options() const noexcept { return options_; }

  /// The blocking pool (started on first use), also for other work too large for an
  /// event loop.
  image::BlockingPool& pool() const;

 private:

  config::ImagePipelineConfig settings_;
  image::Options options_;
  std::uint32_t caption_tokens_;
  std::unique_ptr<image::ImageCache> cache_;
  mutable std::once_flag pool_started_;
  mutable std::unique_ptr<image::BlockingPool> pool_;
};

}  // namespace quellmir::pipeline
