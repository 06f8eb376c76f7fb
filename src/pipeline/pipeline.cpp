#include "pipeline/pipeline.hpp"

#include "intent/keywords.hpp"
#include "llm/llm_client.hpp"
#include "pipeline/compression.hpp"

// Interim driver until the model classifier lands: keyword classification, routing and
// compression only.
namespace quellmir::pipeline {

struct Pipeline::State {
  config::Config config;
  llm::LlmClient llm;
};

std::vector<LocalCommand> suggest_local_commands(const config::ToolExecutionConfig&,
                                                 const intent::IntentClassification&,
                                                 const std::vector<types::ChatMessage>&) {
  return {};
}

std::expected<Pipeline, error::ProxyError> Pipeline::create(boost::asio::any_io_executor executor,
                                                            const config::Config& config) {
  auto llm = llm::LlmClient::create(executor, config.llm);
  if (!llm) return std::unexpected(std::move(llm.error()));
  return Pipeline(std::make_shared<const State>(State{config, std::move(*llm)}));
}

boost::asio::awaitable<std::expected<PipelineResult, error::ProxyError>> Pipeline::process(
    std::vector<types::ChatMessage> messages, std::vector<types::ImageUrl>) const {
  PipelineResult r;
  r.classification = intent::classify_keywords(messages);
  r.route = intent::decide_route(state_->config.routing, r.classification);
  r.is_local = r.route == intent::Route::LocalOnly;
  if (r.route == intent::Route::LocalThenRemote || r.route == intent::Route::RemoteOnly) {
    r.messages = compress_context(state_->config.text_compression, messages);
  } else {
    r.messages = std::move(messages);
  }
  co_return r;
}

}  // namespace quellmir::pipeline
