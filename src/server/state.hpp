#pragma once
// The state every request handler shares: read-only configuration, pipeline and
// outbound client, and the two counter records (the only data that change).

#include <memory>
#include <optional>

#include "config/config.hpp"
#include "inbound/drain.hpp"
#include "outbound/client.hpp"
#include "cache/store.hpp"
#include "pipeline/pipeline.hpp"
#include "server/metrics.hpp"
#include "server/secret_guard.hpp"
#include "server/stats.hpp"
#include "text/url.hpp"

namespace quellmir::server {

struct AppState {
  config::Config config;
  pipeline::Pipeline pipeline;
  /// The one outbound client of the server side; copies share its connection pool.
  http::Client client;
  std::shared_ptr<RequestCounter> requests_processed;
  std::shared_ptr<StatsRecord> stats;
  /// How serving ends; streamed answers still running when its limit passes are cut
  /// through it. May be null (then nothing is cut).
  std::shared_ptr<http::Drain> drain;
  /// Present when `server.metrics` is on.
  std::shared_ptr<Metrics> metrics;
  /// The answer cache's store; null when the cache is off or could not be opened.
  std::shared_ptr<cache::Store> cache;
  /// The guard on requests to remote APIs; null when `secrets.action` is off.
  std::shared_ptr<SecretGuard> secrets;
  /// `server.upstream-url` and `llm.endpoint` of `config`, split once.
  text::BaseUrl upstream;
  text::BaseUrl local_model;
  /// `cache.embeddings-endpoint`, present when similar requests are looked up (the
  /// cache on, the endpoint set, the threshold below 1).
  std::optional<text::BaseUrl> embeddings;
};

/// Handed to every handler; never changes after it is built.
using SharedState = std::shared_ptr<const AppState>;

}  // namespace quellmir::server
