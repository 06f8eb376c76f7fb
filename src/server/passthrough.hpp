#pragma once
// The routes whose requests go to the upstream as the client sent them: the Responses
// API and embeddings. Their bodies are not ours to parse or rewrite; only the model,
// the stream switch and the token usage are read on the way past.

#include <boost/asio/awaitable.hpp>

#include "inbound/server.hpp"
#include "server/state.hpp"

namespace quellmir::server {

/// Forwards a request for "/v1/responses" or a path below it, any method, to the same
/// path under the upstream URL, and relays the answer (an event stream piece by piece).
boost::asio::awaitable<http::Response> responses_api(SharedState state, http::Request req);

/// Forwards an embeddings request to the upstream and relays the answer.
boost::asio::awaitable<http::Response> embeddings(SharedState state, http::Request req);

}  // namespace quellmir::server
