#pragma once
// Counters for monitoring, written as Prometheus text (format 0.0.4) on GET /metrics.
// Every update is a few relaxed atomic operations; none is made when metrics are off.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cache/store.hpp"
#include "inbound/server.hpp"
#include "pipeline/classifier.hpp"
#include "pipeline/image_stage.hpp"
#include "server/stats.hpp"

namespace quellmir::server {

/// A histogram with fixed bucket bounds in seconds.
class Histogram {
 public:
  static constexpr std::size_t kBuckets = 14;
  explicit Histogram(const std::array<double, kBuckets>& bounds) noexcept : bounds_(bounds) {}
  void observe(std::chrono::steady_clock::duration elapsed) noexcept;
  /// The `_bucket`, `_sum` and `_count` lines of `name` with `labels` ("" or `a="b",`).
  void render(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::array<double, kBuckets> bounds_;
  std::array<std::atomic<std::uint64_t>, kBuckets + 1> counts_{};  // last: above every bound
  std::atomic<std::uint64_t> sum_ns_{0};
};

class Metrics {
 public:
  enum class Target : std::uint8_t { Upstream, LocalModel };
  /// What the answer cache did with one request (a miss whose answer is kept counts
  /// once more, as stored).
  enum class CacheResult : std::uint8_t { Hit, Miss, Stored, Skipped };

  Metrics() noexcept;

  /// One answer on `path` with `status`; `stream` when its body is streamed.
  void count_answer(std::string_view path, unsigned status, bool stream) noexcept;
  void stream_opened() noexcept { open_streams_.fetch_add(1, std::memory_order_relaxed); }
  void stream_closed() noexcept { open_streams_.fetch_sub(1, std::memory_order_relaxed); }
  /// Time from sending a request to `target` to its answer's head.
  void observe_head(Target target, std::chrono::steady_clock::duration elapsed) noexcept;
  /// One classification: where its verdict came from, what the verdict cache held, and
  /// its time.
  void count_classification(pipeline::VerdictSource source, pipeline::CacheLookup lookup,
                            std::chrono::steady_clock::duration elapsed) noexcept;
  void count_cache(CacheResult result) noexcept;
  /// A hit found by similarity (counted as a hit too).
  void count_similar_hit() noexcept { similar_hits_.fetch_add(1, std::memory_order_relaxed); }
  /// Reports the entries and bytes of `store` as gauges; set before serving begins.
  void watch_cache(std::shared_ptr<const cache::Store> store) { cache_store_ = std::move(store); }
  /// What the image stage did to one request's images.
  void count_images(const pipeline::ImageSummary& images) noexcept;

  /// The whole exposition: these counters, `stats` and `processed` as counters,
  /// `connections` as a gauge, the classifier's figures, and the process's memory and
  /// descriptors.
  std::string render(const ProxyStats& stats, std::uint64_t processed, std::size_t connections,
                     const pipeline::ClassifierCounters& classifier = {}) const;

 private:
  static constexpr std::size_t kPaths = 8;
  static constexpr std::size_t kClasses = 5;
  using Table = std::array<std::array<std::atomic<std::uint64_t>, kClasses>, kPaths>;
  Table answers_{};
  Table streams_{};
  std::atomic<std::int64_t> open_streams_{0};
  std::array<Histogram, 2> heads_;
  std::array<std::atomic<std::uint64_t>, 4> classified_{};  // by outcome_index()
  std::array<std::atomic<std::uint64_t>, 2> verdict_cache_{};  // hit, miss
  Histogram classification_;
  std::array<std::atomic<std::uint64_t>, 4> cache_{};  // by CacheResult
  std::atomic<std::uint64_t> similar_hits_{0};
  std::shared_ptr<const cache::Store> cache_store_;
  std::array<std::atomic<std::uint64_t>, 5> images_{};       // kept, dropped, resized, to_text, failed
  std::array<std::atomic<std::uint64_t>, 2> image_bytes_{};  // in, out
};

/// Prometheus label value escaping: backslash, double quote and line feed.
std::string escape_label(std::string_view value);

/// `inner` with every answer counted by path and status class, and each streamed body
/// counted as open while it lasts.
http::Handler with_metrics(http::Handler inner, std::shared_ptr<Metrics> metrics);

}  // namespace quellmir::server
