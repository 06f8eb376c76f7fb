#pragma once
// Non-streaming paths of a chat-completion request: the two direct forwards, the
// pipeline path with its local answers, and the pieces every forwarded answer shares.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "outbound/client.hpp"
#include "inbound/server.hpp"
#include "pipeline/pipeline.hpp"
#include "server/answer_cache.hpp"
#include "server/state.hpp"
#include "types/chat.hpp"

namespace quellmir::server {

using ChatOutcome = std::expected<http::Response, error::ProxyError>;

/// `server.upstream-url` with "/chat/completions" appended to its path.
std::string upstream_chat_url(const AppState& state);

/// The authorization an upstream call carries: the client's, else the Basic credentials
/// of `server.upstream-url` when it holds userinfo.
std::optional<std::string> upstream_authorization(const AppState& state,
                                                  const std::optional<std::string>& client);

/// A POST of `request` as JSON to `url` (content type, then the authorization when
/// given). The request is spent: once written out it is emptied, so that its memory is
/// not held while the answer is awaited, which can take minutes.
http::OutboundRequest post_json(std::string url, types::ChatCompletionRequest&& request,
                                const std::optional<std::string>& authorization);

/// A POST of JSON bytes that are already written (`body`), with the same header fields.
http::OutboundRequest post_json_bytes(std::string url, std::string body,
                                      const std::optional<std::string>& authorization);

/// Prompt and completion tokens of an answer body; nullopt when the body is not JSON.
/// A count that is missing or not an integer in u64 range reads as 0.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_usage(const std::string& body);

/// The answer to the client for a forwarded call: the received status and body bytes,
/// `content-type: application/json`, and `x-quellmir-request-id` when an id is given.
http::Response relay_answer(unsigned status, std::string body,
                            std::optional<std::string> request_id);

/// Makes `res` keep the answer budget room that `from` holds for the body read whole
/// from it, until the answer has been sent.
void hold_answer(http::Response& res, http::ClientResponse& from);

/// The JSON error answer of a failed path.
http::Response error_response(const error::ProxyError& e);

/// Sum over the messages of the byte length of their text, divided by 4 per message.
std::uint64_t estimate_tokens(const std::vector<types::ChatMessage>& messages);

/// Byte length of the plain text of a content, as `content_text` would give it.
std::size_t content_text_length(const types::MessageContent& content);

/// Sends the client's body bytes (`body`, already read into a request and so known to be
/// a valid one for `model`) unchanged to the upstream with the client's authorization:
/// nothing is written again, and only a body the secret guard redacts differs. Counts
/// the answer as a bypass answer whatever its status and relays it.
boost::asio::awaitable<ChatOutcome> forward_bypass(SharedState state, std::string model, std::string body,
                                                   std::optional<std::string> authorization);

/// Sends the request unchanged to the local model endpoint, never with the client's
/// authorization; counts a JSON answer and relays it.
boost::asio::awaitable<ChatOutcome> forward_local_model(SharedState state,
                                                        types::ChatCompletionRequest request);

/// Sends `request` to the upstream, counts a JSON answer as a remote answer and relays
/// it; with `echo_request_id`, the upstream's first `x-request-id` comes back as
/// `x-quellmir-request-id`. With a `ticket`, a 200 answer is stored in the answer cache
/// and then says `x-quellmir-cache: miss`.
boost::asio::awaitable<ChatOutcome> forward_upstream(SharedState state,
                                                     types::ChatCompletionRequest request,
                                                     std::optional<std::string> authorization,
                                                     bool echo_request_id,
                                                     std::optional<CacheTicket> ticket = std::nullopt);

/// The local model's answer to the client's request (every member, `model` set to the
/// local model's name, without the authorization), relayed and counted as a local-model
/// answer. When the local model cannot answer (no connection, time-out, an error status,
/// a body that is not JSON), one WARN line says why and the request goes to the upstream
/// as on the remote routes: user messages compressed, request id echoed.
boost::asio::awaitable<ChatOutcome> answer_locally(SharedState state,
                                                   types::ChatCompletionRequest request,
                                                   std::optional<std::string> authorization);

/// Runs the conversation through the pipeline and answers by its route; an upstream
/// answer is stored under `ticket` when one is given.
boost::asio::awaitable<ChatOutcome> process_non_streaming(SharedState state,
                                                          types::ChatCompletionRequest request,
                                                          std::optional<std::string> authorization,
                                                          std::optional<CacheTicket> ticket = std::nullopt);

/// What `process_non_streaming` does with the pipeline's outcome: a failure forwards
/// the request unchanged without the request-id echo; a result is answered by route.
boost::asio::awaitable<ChatOutcome> answer_by_route(
    SharedState state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization,
    std::expected<pipeline::PipelineResult, error::ProxyError> outcome,
    std::optional<CacheTicket> ticket = std::nullopt);

}  // namespace quellmir::server
