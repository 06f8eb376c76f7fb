#pragma once
// The handler of the chat-completions route.

#include <boost/asio/awaitable.hpp>

#include "inbound/server.hpp"
#include "server/state.hpp"

namespace quellmir::server {

/// Takes the request in (or refuses it uncounted), counts and logs it, and serves it by
/// the streaming relay, the bypass forward, the local-model forward or the pipeline. A
/// failure of the chosen path becomes its JSON error answer.
boost::asio::awaitable<http::Response> chat_completions(SharedState state, http::Request req);

}  // namespace quellmir::server
