#pragma once
// One data: URL image made ready for the upstream: decoded, checked, shrunk, optionally
// read by OCR, with the results kept per image in a bounded cache. Blocking: run it on
// the BlockingPool.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "image/image.hpp"

namespace quellmir::image {

struct Options {
  Settings shrink;
  /// Turn the image into text (OCR first, a caption from the local model second).
  bool replace_with_text = false;
  /// OCR is tried only when on.
  bool ocr = true;
  /// Mean word confidence in [0, 1] from which OCR text replaces the image.
  float ocr_threshold = 0.3f;
  /// Further text that shapes the result (the caption model, its token limit), for the
  /// cache key.
  std::string shape;
};

using CacheKey = std::array<std::uint8_t, 32>;

struct Prepared {
  enum class Kind : std::uint8_t {
    Kept,     ///< passed on (re-encoded smaller, or as it came), not scaled
    Resized,  ///< scaled down to the limit
    ToText,   ///< replaced by `text`
    Failed,   ///< passed on as it came; `reason` says why
  };
  Kind kind = Kind::Kept;
  /// The data: URL to send instead; empty when the image goes as it came.
  std::string url;
  /// The text part to send instead of the image (ToText only).
  std::string text;
  /// Replace-with-text asked for a caption: OCR found no text it trusts.
  bool wants_caption = false;
  std::uint64_t bytes_in = 0;   ///< decoded bytes of the image received
  std::uint64_t bytes_out = 0;  ///< decoded bytes of the image sent (0 for text)
  /// Why it failed (Failed only).
  std::string reason;
  /// Why a readable image went as it came (a type outside allowed-extensions).
  std::string note;
  /// Why OCR could not read the image (replace-with-text only).
  std::string ocr_error;
  bool from_cache = false;
  /// Where the result is kept in the cache, when one is used.
  std::optional<CacheKey> key;
};


/// SHA-256 of `first` followed by `second`. The caller brings it: this folder holds no
/// cryptography of its own, and a hash that keeps up with a resent screenshot of a few
/// MB (about 2 GB/s with the processor's SHA instructions) is what makes a hit cheap.
using Sha256 = CacheKey (*)(std::string_view first, std::string_view second);

/// Results per image, least recently used dropped first beyond either bound. Thread-safe;
/// the lock is held only to look up or store.
class ImageCache {
 public:
  ImageCache(std::size_t max_entries, std::size_t max_bytes, Sha256 sha256)
      : max_entries_(max_entries), max_bytes_(max_bytes), sha256_(sha256) {}
  /// Where the result for `payload` (an image's base64 text) under `options` is kept.
  CacheKey key(const Options& options, std::string_view payload) const;
  std::optional<Prepared> find(const CacheKey& key);
  void put(const CacheKey& key, const Prepared& value);
  std::size_t size() const;

 private:
  struct KeyHash {
    std::size_t operator()(const CacheKey& k) const noexcept;
  };
  struct Entry {
    CacheKey key;
    Prepared value;
    std::size_t bytes;
  };
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<CacheKey, std::list<Entry>::iterator, KeyHash> index_;
  std::size_t bytes_ = 0;
  std::size_t max_entries_;
  std::size_t max_bytes_;
  Sha256 sha256_;
};

/// Prepares the image of one data: URL. With `cache`, a result seen before is returned
/// from it, and a final one (not waiting for a caption) is stored.
Prepared prepare_data_url(std::string_view url, const Options& options, ImageCache* cache);

}  // namespace quellmir::image
