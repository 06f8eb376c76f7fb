#include "server/chat.hpp"

#include <optional>
#include <string>
#include <utility>

#include "error/error.hpp"
#include "log/log.hpp"
#include "server/forward.hpp"
#include "server/intake.hpp"
#include "server/relay.hpp"

namespace quellmir::server {

namespace {

http::Response error_response(const error::ProxyError& e) {
  auto answer = error::to_answer(e);
  return http::Response{.status = answer.status,
                        .headers = {{"content-type", "application/json"}},
                        .body = std::move(answer.body)};
}

}  // namespace

boost::asio::awaitable<http::Response> chat_completions(SharedState state, http::Request req) {
  auto taken = take_chat_request(req);
  if (!taken) co_return std::move(taken.error());
  types::ChatCompletionRequest request = std::move(*taken);
  std::string().swap(req.body);  // parsed; do not keep a second copy for the request's life

  std::optional<std::string> authorization = visible_header_text(req.header("authorization"));
  state->requests_processed->increment();
  const bool bypass = bypass_requested(req.header("x-quellmir-bypass"));
  const bool stream = request.stream.value_or(false);
  QLOG_INFO("quellmir::server", "Chat completion request: model={}, messages={}, stream={}, bypass={}",
            request.model, request.messages.size(), stream, bypass);

  ChatOutcome outcome;
  if (stream) {
    outcome = co_await relay_stream(state, std::move(request), std::move(authorization));
  } else if (bypass) {
    outcome = co_await forward_bypass(state, std::move(request), std::move(authorization));
  } else if (request.model == state->config.llm.model) {
    outcome = co_await forward_local_model(state, std::move(request));
  } else {
    outcome = co_await process_non_streaming(state, std::move(request), std::move(authorization));
  }
  if (!outcome) co_return error_response(outcome.error());
  co_return std::move(*outcome);
}

}  // namespace quellmir::server
