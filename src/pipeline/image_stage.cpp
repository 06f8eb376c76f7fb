/*
 * Rewrites the image parts of chat messages in place and tallies what became of them. An ordinary
 * URL is kept or dropped by its name; a data URL is prepared on a blocking pool and comes back
 * unchanged, resized, as text, or with a request for a caption from the model. Images are handled
 * one after another, each awaited before the next. The pool and the optional cache belong to the
 * stage, so successive runs share them.
 */
#include "pipeline/image_stage.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "image/data_url.hpp"
#include "image/pool.hpp"
#include "log/log.hpp"
#include "outbound/digest.hpp"
#include "pipeline/image_filter.hpp"
#include "text/case_map.hpp"
#include "text/format.hpp"

namespace quellmir::pipeline {
namespace {

constexpr std::string_view kTarget = "quellmir::pipeline";
constexpr std::size_t kCacheEntries = 256;
constexpr std::size_t kCacheBytes = 64 * 1024 * 1024;
constexpr std::string_view kCaptionPrompt =
    "Describe this image for someone who cannot see it: what it shows, and any text, code or "
    "error message in it. Reply with the description only.";

// Where one image sits, for the log.
std::string place(std::size_t message, std::size_t part) {
  // Both indexes count from 0 in the list as it stands now. With parts logo and photo, the logo is
  // logged as part 0 and erased, and the photo is then part 0 too.
  return fmt::format("message {} part {}", message, part);
}

// The caption's text; empty when the answer holds none.
std::string caption_text(const types::ChatCompletionResponse& answer) {
  // Only the first choice is read. Trailing spaces and line feeds are removed, so an answer made
  // of nothing else counts as empty and the caller treats the caption as failed.
  if (answer.choices.empty()) return {};
  std::string text = types::content_text(answer.choices.front().message.content);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

types::ContentPart text_part(std::string text) { return types::TextPart{std::move(text), {}}; }

// Feeding the pieces in turn gives the digest of their concatenation without building the joined
// string, which matters for large payloads.
image::CacheKey image_sha256(std::string_view first, std::string_view second) {
  http::Sha256 sum;
  sum.update(first);
  sum.update(second);
  return sum.finish();
}

}  // namespace

// Plain-text content has no part list and adds nothing. Image parts count whatever their URL, data
// URLs included.
std::size_t count_image_parts(const std::vector<types::ChatMessage>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) {
    if (const auto* parts = m.content.parts()) {
      for (const auto& part : *parts) n += std::holds_alternative<types::ImagePart>(part) ? 1 : 0;
    }
  }
  return n;
}

ImageStage::ImageStage(const config::Config& config)
    : settings_(config.image_pipeline), caption_tokens_(config.image_pipeline.vision_caption_max_tokens) {
  const auto& s = config.image_pipeline;
  options_.shrink.max_dimension = s.max_dimension;
  options_.shrink.jpeg_quality = s.jpeg_quality;
  options_.shrink.strip_metadata = s.strip_metadata;
  options_.shrink.allowed_extensions = s.allowed_extensions;
  options_.replace_with_text = s.replace_with_text;
  // Only the exact value "none" turns text recognition off.
  options_.ocr = s.ocr_engine != "none";
  options_.ocr_threshold = s.ocr_fallback_threshold;
  // Joins the two settings a caption depends on: model "m" with a limit of 300 gives "m|300".
  options_.shape = fmt::format("{}|{}", config.llm.model, s.vision_caption_max_tokens);
  // Otherwise the cache pointer stays null, which is what the preparation call then receives and
  // why storing a caption checks it first.
  if (config.cache.image_hash_cache) {
    cache_ = std::make_unique<image::ImageCache>(kCacheEntries, kCacheBytes, image_sha256);
  }
}

// Defined here, where the pool and cache types are complete, as unique_ptr needs to delete them.
ImageStage::~ImageStage() = default;

// The pool is built on first use, so a process that meets no data URL never starts one. Concurrent
// first callers wait for a single construction; if it throws, the next call tries again.
image::BlockingPool& ImageStage::pool() const {
  std::call_once(pool_started_, [this] { pool_ = std::make_unique<image::BlockingPool>(); });
  return *pool_;
}

// Both references are used across suspensions, so the caller must keep the messages and the client
// alive, and leave the messages alone, until the coroutine finishes.
boost::asio::awaitable<ImageSummary> ImageStage::run(std::vector<types::ChatMessage>& messages,
                                                     const llm::LlmClient& llm) const {
  ImageSummary summary;
  for (std::size_t mi = 0; mi < messages.size(); ++mi) {
    auto* parts = std::get_if<std::vector<types::ContentPart>>(&messages[mi].content.value);
    if (parts == nullptr) continue;
    bool dropped_here = false;
    // The index advances in the body, not here: after an erase the next part has moved into the
    // same slot, and advancing would skip it.
    for (std::size_t pi = 0; pi < parts->size();) {
      auto* part = std::get_if<types::ImagePart>(&(*parts)[pi]);
      if (part == nullptr) {
        ++pi;
        continue;
      }
      // Refers into the part itself, and the pool's task borrows it too, so the part list must not
      // change while that task runs.
      const std::string& url = part->image_url.url;
      if (!image::is_data_url(url)) {
        // A URL that names a file is judged by its name; quellmir fetches nothing.
        if (settings_.drop_decorative && is_decorative(text::to_lower(url), settings_.ignored_directories)) {
          QLOG_DEBUG(kTarget, "Dropped decorative image ({}): {}", place(mi, pi),
                     text::log_text(text::clip_for_log(url)));
          // Erasing ends the life of the string the URL refers to, so the log line has to come
          // first.
          parts->erase(parts->begin() + static_cast<std::ptrdiff_t>(pi));
          ++summary.dropped;
          dropped_here = true;
          continue;
        }
        ++summary.kept;
        ++pi;
        continue;
      }

      // The payload is never judged by the decorative rules: base64 of any size holds
      // "icon" or "logo" by chance.
      image::Prepared done = co_await pool().run(
          [&url, this] { return image::prepare_data_url(url, options_, cache_.get()); });
      if (done.from_cache) QLOG_DEBUG(kTarget, "Image from the cache ({})", place(mi, pi));
      if (!done.ocr_error.empty()) {
        QLOG_WARN(kTarget, "Image OCR failed ({}): {}", place(mi, pi), text::log_text(done.ocr_error));
      }
      // The caption request is a separate one-message chat holding the prompt and the prepared
      // image, or the original one when preparation produced no new URL.
      if (done.wants_caption) {
        std::vector<types::ChatMessage> ask(1);
        ask[0].role = types::Role::User;
        ask[0].content.value = std::vector<types::ContentPart>{
            text_part(std::string(kCaptionPrompt)),
            types::ImagePart{types::ImageUrl{done.url.empty() ? url : done.url, std::nullopt, {}}, {}}};
        auto answer = co_await llm.chat(std::move(ask), std::nullopt, std::nullopt, llm::CallOptions{.max_tokens = caption_tokens_});
        const std::string caption = answer ? caption_text(*answer) : std::string();
        // Turns the result into finished text before it is cached. Clearing the caption flag means
        // the stored record no longer asks for one. An empty caption stores nothing here and
        // leaves the image to be sent.
        if (!caption.empty()) {
          done.kind = image::Prepared::Kind::ToText;
          done.text = "[Image description] " + caption;
          done.url.clear();
          done.bytes_out = 0;
          done.wants_caption = false;
          // Must precede the replacement below, which moves the text out of the record.
          if (cache_ && done.key) cache_->put(*done.key, done);
        } else {
          QLOG_WARN(kTarget, "Image caption failed ({}): {}; the image is sent", place(mi, pi),
                    answer ? std::string("the answer holds no text")
                           : text::log_text(answer.error().display()));
        }
      }
      summary.bytes_in += done.bytes_in;
      // An image turned into text adds its incoming size but 0 outgoing bytes, so the text's own
      // length is not in the total.
      summary.bytes_out += done.kind == image::Prepared::Kind::ToText ? 0 : done.bytes_out;
      switch (done.kind) {
        case image::Prepared::Kind::Failed:
          QLOG_WARN(kTarget, "Image passed on unchanged ({}): {}", place(mi, pi), text::log_text(done.reason));
          ++summary.failed;
          break;
        case image::Prepared::Kind::Kept:
          if (!done.note.empty()) {
            QLOG_DEBUG(kTarget, "Image passed on unchanged ({}): {}", place(mi, pi), text::log_text(done.note));
          }
          ++summary.kept;
          break;
        case image::Prepared::Kind::Resized:
          ++summary.resized;
          break;
        case image::Prepared::Kind::ToText:
          ++summary.to_text;
          break;
      }
      // Replacing the part ends the image that the part pointer and URL reference refer to;
      // neither may be used afterwards. An empty new URL leaves the part as it came.
      if (done.kind == image::Prepared::Kind::ToText) {
        (*parts)[pi] = text_part(std::move(done.text));
      } else if (!done.url.empty()) {
        part->image_url.url = std::move(done.url);  // `detail` and the rest stay
      }
      ++pi;
    }
    // A message whose only parts were decorative images goes on as an empty text.
    if (dropped_here && parts->empty()) messages[mi].content.value = std::string();
  }
  if (summary.images() > 0) {
    QLOG_INFO(kTarget,
              "Images: {} kept, {} dropped, {} resized, {} to text, {} failed; {} bytes in, {} bytes out",
              summary.kept, summary.dropped, summary.resized, summary.to_text, summary.failed,
              summary.bytes_in, summary.bytes_out);
  }
  co_return summary;
}

}  // namespace quellmir::pipeline
