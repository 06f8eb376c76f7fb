/*
 * Turns the image of one base64 data: URL into what goes upstream and remembers results in a cache
 * bounded by entry count and bytes. The key covers the options and the undecoded payload, so a hit
 * skips decoding, shrinking and OCR. On a miss the payload is decoded, shrunk and, if text is
 * wanted, read by OCR. The cache pairs a list in order of use with an index of iterators into it,
 * both changed under one mutex.
 */
#include "image/prepare.hpp"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "image/data_url.hpp"

namespace quellmir::image {

std::size_t ImageCache::KeyHash::operator()(const CacheKey& k) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);  // already a uniform hash
  return h;
}

std::optional<Prepared> ImageCache::find(const CacheKey& key) {
  const std::lock_guard lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // splice relinks the node without invalidating iterators, so the index needs no update.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->value;
}

void ImageCache::put(const CacheKey& key, const Prepared& value) {
  const std::size_t bytes =
      sizeof(Entry) + value.url.size() + value.text.size() + value.reason.size() + value.note.size();
  if (bytes > max_bytes_ || max_entries_ == 0) return;
  const std::lock_guard lock(mutex_);
  // Two threads can miss on the same key and both store it; the old entry's bytes come off first
  // so they aren't counted twice.
  if (const auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->bytes;
    order_.erase(it->second);
    index_.erase(it);
  }
  order_.push_front(Entry{key, value, bytes});
  order_.front().value.from_cache = false;
  index_.emplace(key, order_.begin());
  bytes_ += bytes;
  // Ends at the latest with the new front entry alone, which fits both bounds thanks to the check
  // at the top.
  while (order_.size() > max_entries_ || bytes_ > max_bytes_) {
    bytes_ -= order_.back().bytes;
    index_.erase(order_.back().key);
    order_.pop_back();
  }
}

std::size_t ImageCache::size() const {
  const std::lock_guard lock(mutex_);
  return order_.size();
}

CacheKey ImageCache::key(const Options& o, std::string_view payload) const {
  std::string shape = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|", o.shrink.max_dimension, o.shrink.jpeg_quality,
                                  o.shrink.strip_metadata, o.shrink.max_pixels, o.replace_with_text, o.ocr,
                                  o.ocr_threshold, o.shape);
  for (const auto& e : o.shrink.allowed_extensions) {
    shape += e;
    shape += '|';
  }
  return sha256_(shape, payload);
}

Prepared prepare_data_url(std::string_view url, const Options& options, ImageCache* cache) {
  Prepared p;
  const auto parts = split_data_url(url);
  if (!parts || !parts->base64) {
    p.kind = Prepared::Kind::Failed;
    p.reason = "not a base64 data: URL";
    p.bytes_in = p.bytes_out = url.size();
    return p;
  }
  if (cache) {
    p.key = cache->key(options, parts->payload);
    if (auto hit = cache->find(*p.key)) {
      hit->from_cache = true;
      hit->key = p.key;
      return std::move(*hit);
    }
  }
  // With a cache, `key` was set above, so it can be dereferenced here. Broken base64 and failed
  // shrinks are stored too, which spares repeating the work.
  const auto stored = [&](Prepared done) {
    if (cache && !done.wants_caption) cache->put(*done.key, done);
    return done;
  };

  const auto bytes = decode_base64(parts->payload);
  if (!bytes) {
    p.kind = Prepared::Kind::Failed;
    p.reason = "broken base64";
    // An estimate, four characters to three bytes: 10 characters give 10 / 4 * 3 = 6.
    p.bytes_in = p.bytes_out = parts->payload.size() / 4 * 3;
    return stored(std::move(p));
  }
  p.bytes_in = p.bytes_out = bytes->size();
  Shrunk shrunk = shrink(*bytes, options.shrink);
  switch (shrunk.status) {
    case Shrunk::Status::Failed:
      p.kind = Prepared::Kind::Failed;
      p.reason = std::move(shrunk.reason);
      return stored(std::move(p));
    case Shrunk::Status::NotAllowed:
      p.note = std::move(shrunk.reason);
      return stored(std::move(p));
    case Shrunk::Status::AsItCame:
      break;
    case Shrunk::Status::Smaller:
      p.kind = shrunk.resized ? Prepared::Kind::Resized : Prepared::Kind::Kept;
      p.url = make_data_url(mime_type(shrunk.format), shrunk.bytes);
      p.bytes_out = shrunk.bytes.size();
      break;
  }
  if (!options.replace_with_text) return stored(std::move(p));

  // The view borrows from `shrunk` or `bytes`, so neither may be moved from before OCR has run.
  const std::string_view sent = shrunk.status == Shrunk::Status::Smaller ? std::string_view(shrunk.bytes) : *bytes;
  if (options.ocr) {
    auto read = recognize_text(sent, options.shrink.max_dimension);
    if (!read) {
      p.ocr_error = std::move(read.error());
    } else if (!read->text.empty() && read->confidence >= options.ocr_threshold) {
      p.kind = Prepared::Kind::ToText;
      p.text = "[Image text]\n" + read->text;
      // Clears the URL a smaller image may have set above.
      p.url.clear();
      p.bytes_out = 0;
      return stored(std::move(p));
    }
  }
  p.wants_caption = true;
  return p;
}

}  // namespace quellmir::image
