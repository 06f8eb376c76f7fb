#pragma once
// The preprocessing pipeline: classify (local model first, keyword classifier as the
// fallback), route, then suggest local commands or compress the conversation, filter
// images, and report what the server needs to answer or forward the request.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "intent/intent.hpp"
#include "intent/routing.hpp"
#include "outbound/executors.hpp"
#include "pipeline/classifier.hpp"
#include "pipeline/image_filter.hpp"
#include "pipeline/image_stage.hpp"
#include "types/chat.hpp"

namespace quellmir::pipeline {

/// A suggested shell command. Only ever suggested and counted; never run.
struct LocalCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const LocalCommand&) const = default;
};

struct PipelineResult {
  intent::IntentClassification classification;
  /// The conversation to forward: compressed for the remote routes, else unchanged.
  std::vector<types::ChatMessage> messages;
  std::vector<ProcessedImage> images;
  std::vector<LocalCommand> local_commands;
  bool is_local = false;
  intent::Route route = intent::Route::RemoteOnly;
  /// Whether the local model classified the request, now or earlier (else the keyword
  /// classifier did).
  bool classified_by_model = false;
  /// Where the verdict came from, and what the verdict cache held.
  VerdictSource verdict_source = VerdictSource::Model;
  CacheLookup cache_lookup = CacheLookup::None;
  /// How long classification took, the local model's attempt included.
  std::chrono::steady_clock::duration classification_time{};
  /// What the image stage did to the image parts of `messages` (remote routes).
  ImageSummary image_summary;
};

/// Commands to suggest for a request routed local-only: listing and counting rules on the
/// latest user message, less those whose program is not in `allowed_commands`; empty when
/// tool execution is disabled or the intent does not call for commands.
std::vector<LocalCommand> suggest_local_commands(const config::ToolExecutionConfig& tools,
                                                 const intent::IntentClassification& classification,
                                                 const std::vector<types::ChatMessage>& messages);

/// Whether the command's program is in `require_confirmation_for`.
bool needs_confirmation(const config::ToolExecutionConfig& tools, const LocalCommand& command);

/// Built once from the configuration and then only read; any number of `process` calls
/// may run at once. Copies share the same immutable state.
class Pipeline {
 public:
  /// Fails only when the local model client, which runs on `executors`, cannot be built.
  static std::expected<Pipeline, error::ProxyError> create(const http::Executors& executors,
                                                           const config::Config& config);

  /// Runs the stages over one conversation and its image references. On the remote
  /// routes the image parts of the messages go through the image stage as well.
  boost::asio::awaitable<std::expected<PipelineResult, error::ProxyError>> process(
      std::vector<types::ChatMessage> messages, std::vector<types::ImageUrl> images) const;

  /// The image stage alone, over messages about to go upstream by another road (a local
  /// answer that failed). Nothing is logged when they hold no image.
  boost::asio::awaitable<ImageSummary> prepare_images(std::vector<types::ChatMessage>& messages) const;
  /// The image stage's blocking pool, for work too large for an event loop.
  image::BlockingPool& blocking_pool() const;
  /// The classifier's figures for monitoring.
  ClassifierCounters classifier_counters() const noexcept;

  struct State;

 private:
  explicit Pipeline(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace quellmir::pipeline
