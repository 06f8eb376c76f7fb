#include "server/chat.hpp"

#include <optional>
#include <string>
#include <utility>

#include "error/error.hpp"
#include "log/log.hpp"
#include "server/forward.hpp"
#include "server/intake.hpp"
#include "server/relay.hpp"
#include "server/stats.hpp"

namespace quellmir::server {

namespace {

boost::asio::awaitable<http::Response> ready(http::Response res) { co_return std::move(res); }

boost::asio::awaitable<http::Response> answered(boost::asio::awaitable<ChatOutcome> path) {
  ChatOutcome outcome = co_await std::move(path);
  if (!outcome) co_return error_response(outcome.error());
  co_return std::move(*outcome);
}

}  // namespace

// Not a coroutine, so that nothing of the intake (the request, its parse result, each
// path's temporaries: about 2.5 KiB of coroutine frame) is held while the answer lasts;
// only the chosen path's frame and `answered`'s small one wait on the upstream.
boost::asio::awaitable<http::Response> chat_completions(SharedState state, http::Request req) {
  auto taken = take_chat_request(req);
  if (!taken) return ready(std::move(taken.error()));
  types::ChatCompletionRequest request = std::move(*taken);
  std::string().swap(req.body);  // parsed; do not keep a second copy for the request's life

  std::optional<std::string> authorization = visible_header_text(req.header("authorization"));
  state->requests_processed->increment();
  const bool bypass = bypass_requested(req.header("x-quellmir-bypass"));
  const bool stream = request.stream.value_or(false);
  QLOG_INFO("quellmir::server",
            "Chat completion request: model={}, messages={}, stream={}, bypass={}",
            model_for_log(request.model), request.messages.size(), stream, bypass);

  if (stream) {
    if (!bypass && state->config.routing.process_streams && request.model != state->config.llm.model) {
      return answered(process_stream(std::move(state), std::move(request), std::move(authorization)));
    }
    return answered(relay_stream(std::move(state), std::move(request), std::move(authorization), bypass));
  }
  if (bypass) return answered(forward_bypass(std::move(state), std::move(request), std::move(authorization)));
  if (request.model == state->config.llm.model) {
    return answered(forward_local_model(std::move(state), std::move(request)));
  }
  return answered(process_non_streaming(std::move(state), std::move(request), std::move(authorization)));
}

}  // namespace quellmir::server
