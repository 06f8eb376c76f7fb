#pragma once
// Request and token counters: the only shared data that change while serving. Each
// record sits behind its own readers-writer lock; the operations below are the only way
// to move them, each one short critical section that never waits for I/O.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quellmir::server {

/// Model names longer than this are counted and logged by their first bytes, with a
/// marker naming the full length (see model_label).
inline constexpr std::size_t kMaxModelLabel = 256;
/// Most distinct entries `per_model` holds; models first seen after that count under
/// kOtherModels.
inline constexpr std::size_t kMaxModelEntries = 1024;
inline constexpr std::string_view kOtherModels = "(other)";

/// `a + b`, or the largest value when the sum does not fit: a counter stops at its
/// maximum instead of wrapping to a small number.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

/// A request's model name as the counters and log lines show it: the name itself, or
/// for a name past kMaxModelLabel bytes its first bytes (whole UTF-8 characters) and
/// "… (N bytes)".
std::string model_label(std::string_view model);

/// model_label as a log line writes it (control characters escaped, see text::log_text).
std::string model_for_log(std::string_view model);

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
  bool operator==(const ModelStats&) const = default;
};

struct ProxyStats {
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t stream_mid_errors = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::unordered_map<std::string, ModelStats> per_model;
  bool operator==(const ProxyStats&) const = default;
};

/// `ProxyStats` behind its readers-writer lock.
class StatsRecord {
 public:
  /// A request the proxy answered itself, with its estimated input tokens.
  void count_local_answer(std::uint64_t estimate);
  /// A non-streaming answer of the upstream after the pipeline.
  void count_remote_answer(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  /// A non-streaming answer of the upstream to a bypassed request.
  void count_bypass_answer(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  /// A non-streaming answer of the local model.
  void count_local_model_answer(std::string_view model, std::uint64_t prompt,
                                std::uint64_t completion);
  void count_stream_start(std::string_view model, bool is_local);
  void count_stream_usage(std::string_view model, bool is_local, std::uint64_t prompt,
                          std::uint64_t completion);
  void count_broken_stream();

  /// Runs `f(const ProxyStats&)` under the read lock and returns its result.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(stats_);
  }

  ProxyStats snapshot() const {
    return read([](const ProxyStats& s) { return s; });
  }

 private:
  // Finds or creates the entry of the model's label (kOtherModels once the map is full).
  // Called first in each update, so an allocation failure leaves no counter half-moved.
  ModelStats& model_entry(std::string_view model);

  mutable std::shared_mutex mutex_;
  ProxyStats stats_;
};

/// The count of chat-completion requests taken in, behind its own lock.
class RequestCounter {
 public:
  void increment() {
    std::unique_lock lock(mutex_);
    value_ = saturating_add(value_, 1);
  }
  std::uint64_t value() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::uint64_t value_ = 0;
};

}  // namespace quellmir::server
