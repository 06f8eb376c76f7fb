#include "llm/llm_client.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "text/format.hpp"
#include "types/json.hpp"

namespace quellmir::llm {

namespace {

constexpr std::string_view kTarget = "quellmir::llm";

// A classification answer is a few hundred bytes; nothing larger is read.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

/// Seconds as a duration the timers can hold (about 30 years at most).
std::chrono::seconds bounded_seconds(std::uint64_t secs) {
  constexpr std::uint64_t kMax = 1'000'000'000;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

}  // namespace

std::expected<LlmClient, error::ProxyError> LlmClient::create(const http::Executors& executors,
                                                              const config::LlmConfig& config) {
  http::ClientSettings settings;
  // Zero leaves the client without a limit of its own; the wait bound in chat() then
  // expires at once.
  settings.total_timeout = bounded_seconds(config.timeout_secs);
  auto client = http::Client::create(executors, settings);
  if (!client) return std::unexpected(error::ProxyError(error::ConfigError::validation(client.error().display())));
  return LlmClient(config, std::move(*client));
}

asio::awaitable<std::expected<types::ChatCompletionResponse, error::ProxyError>> LlmClient::chat(
    std::vector<types::ChatMessage> messages, std::optional<std::vector<types::Tool>> tools,
    std::optional<std::string> system_prompt, CallOptions options) const {
  using namespace asio::experimental::awaitable_operators;

  types::ChatCompletionRequest request;
  request.model = config_.model;
  if (system_prompt) {
    request.messages.reserve(messages.size() + 1);
    request.messages.push_back(types::text_message(types::Role::System, std::move(*system_prompt)));
    std::move(messages.begin(), messages.end(), std::back_inserter(request.messages));
  } else {
    request.messages = std::move(messages);
  }
  request.temperature = config_.temperature;
  request.top_p = config_.top_p;
  request.stream = false;
  request.tools = std::move(tools);
  request.max_tokens = options.max_tokens;
  // Members the request record does not hold; local model servers read them as given.
  request.extra = fmt::format(",\"top_k\":{},\"repeat_penalty\":", config_.top_k);
  text::append_json_f32(request.extra, config_.repeat_penalty);
  if (options.json_object) request.extra += R"(,"response_format":{"type":"json_object"})";

  http::OutboundRequest out;
  out.url = endpoint_.join("");
  out.headers = {{"content-type", "application/json"}};
  if (const auto& basic = endpoint_.basic_authorization()) out.headers.emplace_back("authorization", *basic);
  out.body = types::write_request(request);

  // The wait for the answer's head is bounded from here; losing the race cancels the
  // send, which abandons the transfer.
  asio::steady_timer bound(co_await asio::this_coro::executor, bounded_seconds(config_.timeout_secs));
  auto raced = co_await (client_.send(std::move(out)) || bound.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    QLOG_ERROR(kTarget, "LLM request timeout after {}s", config_.timeout_secs);
    co_return std::unexpected(
        error::ProxyError::timeout(fmt::format("LLM request timed out after {}s", config_.timeout_secs)));
  }
  auto sent = std::move(std::get<0>(raced));
  if (!sent) {
    QLOG_ERROR(kTarget, "LLM request error: {}", text::log_text(sent.error().display()));
    co_return std::unexpected(error::ProxyError(std::move(sent.error())));
  }
  http::ClientResponse response = std::move(*sent);

  if (response.status() < 200 || response.status() > 299) {
    auto body = co_await response.read_all(kMaxAnswerBytes);
    // Only the head of an error body is kept: it goes into log lines.
    std::string text = text::clip_for_log(
        body ? http::decode_text(*body, response.header("content-type")) : body.error().display());
    QLOG_ERROR(kTarget, "LLM request failed: {} - {}", response.status_line(),
               ::quellmir::text::log_text(text));
    co_return std::unexpected(
        error::ProxyError::llm(fmt::format("Request failed with status {}: {}", response.status_line(), text)));
  }

  auto body = co_await response.read_all(kMaxAnswerBytes);
  if (!body)
    co_return std::unexpected(
        error::ProxyError::llm(fmt::format("Failed to parse LLM response: {}", body.error().display())));
  auto parsed = types::read_response(*body);
  if (!parsed)
    co_return std::unexpected(
        error::ProxyError::llm(fmt::format("Failed to parse LLM response: {}", parsed.error().display())));
  co_return std::move(*parsed);
}

}  // namespace quellmir::llm
