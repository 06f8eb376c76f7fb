#pragma once
// The service answers next to the chat route: liveness, the model list and the counters.
// None of them reads the request.

#include "inbound/server.hpp"
#include "server/state.hpp"

namespace quellmir::server {

/// 200 with the fixed health body.
http::Response health_answer();

/// 200 with the one-entry model list naming the configured local model.
http::Response models_answer(const AppState& state);

/// 200 with the counters and four configuration values. Reads `requests_processed`
/// first, then builds the body under the read lock of the stats record, so the body is
/// one consistent snapshot of it.
http::Response stats_answer(const AppState& state);

/// 200 with the Prometheus text exposition; only routed when `state.metrics` is set.
http::Response metrics_answer(const AppState& state);

}  // namespace quellmir::server
