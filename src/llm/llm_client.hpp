#pragma once
// The client of the local model endpoint: one non-streaming chat completion per call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "outbound/client.hpp"
#include "outbound/executors.hpp"
#include "text/url.hpp"
#include "types/chat.hpp"

namespace quellmir::llm {

namespace asio = boost::asio;

/// What a call asks of the model beyond its messages.
struct CallOptions {
  /// Sent as `max_tokens` when set.
  std::optional<std::uint32_t> max_tokens;
  /// Sends `response_format: {"type": "json_object"}`.
  bool json_object = false;
};

/// Sends chat completions to `endpoint` of the `llm` section. Immutable; copies share
/// one HTTP client and its connections; any number of calls may run at once.
class LlmClient {
 public:
  /// Builds the HTTP client (time limit `timeout-secs`) on `executors`. A failure is a
  /// Config(Validation) error carrying the HTTP client's text; nothing is logged.
  static std::expected<LlmClient, error::ProxyError> create(const http::Executors& executors,
                                                            const config::LlmConfig& config);

  /// Asks the model: the system text (when given) first, then `messages`; `tools` are
  /// sent only when given. Sampling settings of the section (temperature, top-p, top-k,
  /// repeat penalty) go with every call. Failures are logged (target quellmir::llm)
  /// except an unreadable answer body.
  asio::awaitable<std::expected<types::ChatCompletionResponse, error::ProxyError>> chat(
      std::vector<types::ChatMessage> messages, std::optional<std::vector<types::Tool>> tools,
      std::optional<std::string> system_prompt, CallOptions options = {}) const;

  const config::LlmConfig& config() const noexcept { return config_; }

 private:
  LlmClient(config::LlmConfig config, http::Client client)
      : config_(std::move(config)), endpoint_(text::BaseUrl::parse(config_.endpoint)), client_(std::move(client)) {}

  config::LlmConfig config_;
  text::BaseUrl endpoint_;
  http::Client client_;
};

}  // namespace quellmir::llm
