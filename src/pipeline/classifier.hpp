#pragma once
// Classification within a time budget: the local model's verdict from the cache, from a
// call already asking the same text, or from a new call when fewer than the limit are in
// flight; the keyword verdict when the model is busy, over budget or fails. A call that
// outlives its budget goes on in the background and keeps its verdict for the next
// request with the same text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "intent/intent.hpp"
#include "llm/llm_client.hpp"
#include "types/chat.hpp"

namespace quellmir::pipeline {

/// Where a verdict came from.
enum class VerdictSource : std::uint8_t {
  Model,     // the local model, asked now (or the verdict given without asking it)
  Cache,     // the local model, earlier
  Fallback,  // the keyword classifier, after the model call failed
  Budget,    // the keyword classifier, the model not having answered within the budget
  Busy,      // the keyword classifier, every allowed model call being in flight
};

/// Whether the verdict cache was looked at, and what it held.
enum class CacheLookup : std::uint8_t { None, Hit, Miss };

struct Verdict {
  intent::IntentClassification classification;
  VerdictSource source = VerdictSource::Model;
  CacheLookup cache = CacheLookup::None;
};

/// Figures for monitoring.
struct ClassifierCounters {
  /// Calls that went on after a request stopped waiting for them, by how they ended.
  std::uint64_t background_cached = 0;
  std::uint64_t background_failed = 0;
  /// Classification calls towards the local model now.
  std::uint64_t in_flight = 0;
};

/// Shared by every request; copies share the cache, the calls in flight and the client.
class Classifier {
 public:
  using Clock = std::chrono::steady_clock;

  Classifier(llm::LlmClient llm, const config::Config& config);

  /// Classifies the latest user message of `messages`, the budget counted from `start`.
  /// Logs the fallbacks (target quellmir::pipeline). `messages` must outlive the call;
  /// a model call started here does not depend on it or on the caller.
  boost::asio::awaitable<Verdict> classify(const std::vector<types::ChatMessage>& messages,
                                           Clock::time_point start) const;

  ClassifierCounters counters() const noexcept;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quellmir::pipeline
