#pragma once
// Request and token counters: the only shared data that change while serving. Each
// record sits behind its own readers-writer lock; the operations below are the only way
// to move them, each one short critical section that never waits for I/O.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quellmir::server {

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
  // Finds or creates the model's entry. Called first in each update, so an allocation
  // failure leaves no counter half-moved.
  ModelStats& model_entry(std::string_view model);

  mutable std::shared_mutex mutex_;
  ProxyStats stats_;
};

/// The count of chat-completion requests taken in, behind its own lock.
class RequestCounter {
 public:
  void increment() {
    std::unique_lock lock(mutex_);
    ++value_;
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
