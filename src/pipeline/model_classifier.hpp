#pragma once
// The model-based intent classifier: asks the local model for a JSON verdict on the
// latest user message.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "intent/intent.hpp"
#include "llm/llm_client.hpp"
#include "types/chat.hpp"

namespace quellmir::pipeline {

/// Classifies the latest user message with the local model. Without a user message (or
/// with an empty one) the verdict is UNKNOWN, 0.0, "No user message found" and the model
/// is not asked. A failed model call is returned unchanged; an answer that holds no JSON
/// is an Intent error. Logs nothing itself. `llm` and `messages` must outlive the call.
boost::asio::awaitable<std::expected<intent::IntentClassification, error::ProxyError>>
classify_with_model(const llm::LlmClient& llm, const std::vector<types::ChatMessage>& messages);

/// Asks the model to classify `request_text` (a classification request text), with the
/// JSON system text, and reads its verdict. `llm` must outlive the call.
boost::asio::awaitable<std::expected<intent::IntentClassification, error::ProxyError>>
ask_model(const llm::LlmClient& llm, std::string request_text, llm::CallOptions options);

}  // namespace quellmir::pipeline
