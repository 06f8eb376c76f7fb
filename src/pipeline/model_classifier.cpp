/*
 * Puts the latest user message to the local model as a single user turn beside a JSON system
 * prompt, and parses the reply into a verdict. classify_with_model settles the case of no message
 * before any call and leaves the rest to ask_model, which can also be called directly with a ready
 * text and its own call options.
 */
#include "pipeline/model_classifier.hpp"

#include <string>
#include <utility>

#include "intent/model_verdict.hpp"

namespace quellmir::pipeline {

boost::asio::awaitable<std::expected<intent::IntentClassification, error::ProxyError>>
classify_with_model(const llm::LlmClient& llm, const std::vector<types::ChatMessage>& messages) {
  std::optional<std::string> request = intent::classification_request_text(messages);
  if (!request) co_return intent::no_user_message_verdict();
  co_return co_await ask_model(llm, std::move(*request), {});
}

boost::asio::awaitable<std::expected<intent::IntentClassification, error::ProxyError>>
ask_model(const llm::LlmClient& llm, std::string request_text, llm::CallOptions options) {
  std::vector<types::ChatMessage> ask;
  ask.push_back(types::text_message(types::Role::User, std::move(request_text)));
  auto response = co_await llm.chat(std::move(ask), std::nullopt, std::string(intent::JSON_SYSTEM_PROMPT), options);
  // A failed call leaves with its own error, apart from the error of an answer that cannot be
  // parsed.
  if (!response) co_return std::unexpected(std::move(response.error()));

  // The first choice's text is the answer; no choices is an empty answer.
  if (response->choices.empty()) co_return intent::parse_classification({});
  const types::MessageContent& content = response->choices.front().message.content;
  if (const std::string* text = content.text()) co_return intent::parse_classification(*text);
  co_return intent::parse_classification(types::content_text(content));
}

}  // namespace quellmir::pipeline
