/*
 * Takes a conversation through classification and routing, then through command suggestions or
 * compression, with image work last, and gathers the outcome in one result. Pipeline is a thin
 * handle over a shared constant State holding the configuration, the model client, the image stage
 * and the classifier; the coroutines copy that pointer before they wait. The route steers what
 * follows: compression and the image parts inside messages belong to the two remote routes, while
 * the separate image references are processed on any route if image processing is enabled.
 */
#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "intent/keywords.hpp"
#include "llm/llm_client.hpp"
#include "log/log.hpp"
#include "pipeline/compression.hpp"
#include "text/format.hpp"

namespace quellmir::pipeline {

namespace {

constexpr std::string_view kTarget = "quellmir::pipeline";

bool contains(std::string_view text, std::string_view needle) noexcept {
  return text.find(needle) != std::string_view::npos;
}

// The match is exact and case-sensitive, and an empty list matches nothing: with no allowed
// commands, no suggestion survives.
bool listed(const std::vector<std::string>& programs, std::string_view program) {
  return std::find(programs.begin(), programs.end(), program) != programs.end();
}

}  // namespace

// Lives behind a shared pointer because ImageStage cannot be copied, which makes State uncopyable
// too.
struct Pipeline::State {
  // Copies of the local model client share one HTTP client and its connections.
  State(const config::Config& c, const llm::LlmClient& l) : config(c), llm(l), images(c), classifier(l, c) {}
  config::Config config;
  llm::LlmClient llm;
  ImageStage images;
  Classifier classifier;
};

std::vector<LocalCommand> suggest_local_commands(const config::ToolExecutionConfig& tools,
                                                 const intent::IntentClassification& classification,
                                                 const std::vector<types::ChatMessage>& messages) {
  std::vector<LocalCommand> out;
  if (!tools.enabled) return out;
  // Shell requests qualify at any confidence; simple code must be strictly above 0.8, so a verdict
  // of exactly 0.8 gets no commands.
  const bool wants_commands =
      classification.intent == intent::IntentCategory::Shell ||
      (classification.intent == intent::IntentCategory::SimpleCode && classification.confidence > 0.8f);
  if (!wants_commands) return out;
  const types::ChatMessage* message = intent::latest_user_message(messages);
  if (message == nullptr) return out;

  const std::string text = intent::lowered_text(message->content);
  // Words are found anywhere in the lowered text, and "src" is tried before "test": "show the
  // tests in src" gives only `ls -la src`. A listing request that names neither adds nothing here.
  if (contains(text, "list") || contains(text, "show") || contains(text, "what's in")) {
    if (contains(text, "src")) {
      out.push_back({"ls", {"-la", "src"}});
    } else if (contains(text, "test")) {
      out.push_back({"ls", {"-la", "tests"}});
    }
  }
  // Independent of the listing rule, so "list src and count the files" yields both `ls` and
  // `find`, in that order.
  if ((contains(text, "count") || contains(text, "how many")) && contains(text, "file")) {
    out.push_back({"find", {".", "-type", "f"}});
  }
  // The allow-list has the last word over both rules. It looks at the program alone, not its
  // arguments.
  std::erase_if(out, [&](const LocalCommand& c) { return !listed(tools.allowed_commands, c.program); });
  return out;
}

bool needs_confirmation(const config::ToolExecutionConfig& tools, const LocalCommand& command) {
  return listed(tools.require_confirmation_for, command.program);
}

std::expected<Pipeline, error::ProxyError> Pipeline::create(const http::Executors& executors,
                                                           const config::Config& config) {
  auto llm = llm::LlmClient::create(executors, config.llm);
  if (!llm) return std::unexpected(std::move(llm.error()));
  return Pipeline(std::make_shared<const State>(config, std::move(*llm)));
}

boost::asio::awaitable<std::expected<PipelineResult, error::ProxyError>> Pipeline::process(
    std::vector<types::ChatMessage> messages, std::vector<types::ImageUrl> images) const {
  // One starting point serves the classifier, the classification time and the total logged at the
  // end.
  const auto start = std::chrono::steady_clock::now();
  // Held for the whole call, so the state outlives the wait even if this handle does not.
  const std::shared_ptr<const State> state = state_;
  const config::Config& config = state->config;

  QLOG_INFO(kTarget, "Stage 1: Intent Classification");
  PipelineResult result;
  Verdict verdict = co_await state->classifier.classify(messages, start);
  result.classification = std::move(verdict.classification);
  result.verdict_source = verdict.source;
  result.cache_lookup = verdict.cache;
  // A cached verdict counts as the model's, since the model gave it on an earlier request.
  result.classified_by_model =
      verdict.source == VerdictSource::Model || verdict.source == VerdictSource::Cache;
  result.classification_time = std::chrono::steady_clock::now() - start;

  result.route = intent::decide_route(config.routing, result.classification);
  result.is_local = result.route == intent::Route::LocalOnly;

  switch (result.route) {
    case intent::Route::LocalOnly:
      // The suggestions read the conversation, so they must be made before it is moved into the
      // result below.
      result.local_commands =
          suggest_local_commands(config.tool_execution, result.classification, messages);
      for (const auto& c : result.local_commands) {
        // Confirmation affects only this log line; the command stays in the result either way.
        if (!needs_confirmation(config.tool_execution, c)) continue;
        std::string line = c.program;
        for (const auto& a : c.args) (line += ' ') += a;
        QLOG_INFO(kTarget, "Suggested command needs confirmation: {}", text::log_text(line));
      }
      result.messages = std::move(messages);
      break;
    case intent::Route::LocalThenRemote:
    case intent::Route::RemoteOnly:
      QLOG_INFO(kTarget, "Stage 2-4: Context Compression & Prompt Engineering");
      result.messages = compress_context(config.text_compression, std::move(messages));
      break;
    case intent::Route::Cached:
      result.messages = std::move(messages);
      break;
  }

  const bool remote = result.route == intent::Route::LocalThenRemote || result.route == intent::Route::RemoteOnly;
  // Counted after compression and on the result's copy, because `messages` has been moved from by
  // now. Other routes count zero, which leaves their image parts untouched.
  const std::size_t in_messages = remote ? count_image_parts(result.messages) : 0;
  if (config.image_pipeline.enabled && (!images.empty() || in_messages > 0)) {
    QLOG_INFO(kTarget, "Stage 5-8: Image Processing ({} images)", images.size() + in_messages);
    // The two sources report separately: references passed beside the conversation fill `images`,
    // while parts inside the messages are rewritten in place and summed up in `image_summary`.
    if (!images.empty()) result.images = process_images(config.image_pipeline, images);
    if (in_messages > 0) result.image_summary = co_await state->images.run(result.messages, state->llm);
  }

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  QLOG_INFO(kTarget, "Pipeline completed in {}ms, intent={}, route={}", elapsed.count(),
            intent::category_name(result.classification.intent), intent::route_name(result.route));
  co_return result;
}

// Works on the caller's own vector across a wait, so that vector must stay alive and untouched
// until the call completes. With the stage disabled or no image present, the summary is all zeros.
boost::asio::awaitable<ImageSummary> Pipeline::prepare_images(std::vector<types::ChatMessage>& messages) const {
  const std::shared_ptr<const State> state = state_;
  if (!state->config.image_pipeline.enabled) co_return ImageSummary{};
  const std::size_t n = count_image_parts(messages);
  if (n == 0) co_return ImageSummary{};
  QLOG_INFO(kTarget, "Stage 5-8: Image Processing ({} images)", n);
  co_return co_await state->images.run(messages, state->llm);
}

// The pool belongs to the shared state, so the reference holds only while a Pipeline copy or a
// running call keeps that state alive.
image::BlockingPool& Pipeline::blocking_pool() const { return state_->images.pool(); }

ClassifierCounters Pipeline::classifier_counters() const noexcept {
  return state_->classifier.counters();
}

}  // namespace quellmir::pipeline
