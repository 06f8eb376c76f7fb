#pragma once
// The streaming relay: forwards a streaming chat-completion request to the local model or
// the upstream and relays the server-sent events byte for byte while counting usage.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "inbound/server.hpp"
#include "server/answer_cache.hpp"
#include "server/state.hpp"
#include "types/chat.hpp"

namespace quellmir::server {

/// Sends `request` (stream options added when absent) and answers with the upstream's
/// status and an event-stream body that passes every chunk on unchanged. Fails with an
/// Upstream error when no answer head arrives. With a `ticket`, an upstream stream of
/// status 200 says `x-quellmir-cache: miss` and is stored when it ends with its
/// `[DONE]` event. `bypass`: the client asked for the bypass (the secret guard may then
/// let it pass).
boost::asio::awaitable<std::expected<http::Response, error::ProxyError>> relay_stream(
    SharedState state, types::ChatCompletionRequest request, std::optional<std::string> authorization,
    std::optional<CacheTicket> ticket = std::nullopt, bool bypass = false);

/// A streamed request through the pipeline: the remote routes relay the upstream's
/// stream of the processed request, `local_only` relays the local model's stream of the
/// whole request (under the local model's name, without the authorization) and, when the
/// local model fails before its first byte (no answer head, an error status), the
/// upstream's stream of the compressed request instead; a pipeline failure relays the
/// request as it came. The upstream's stream of a remote route is stored under `ticket`.
boost::asio::awaitable<std::expected<http::Response, error::ProxyError>> process_stream(
    SharedState state, types::ChatCompletionRequest request, std::optional<std::string> authorization,
    std::optional<CacheTicket> ticket = std::nullopt);

}  // namespace quellmir::server
