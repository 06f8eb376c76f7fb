#include "server/endpoints.hpp"

#include <string>
#include <utility>

#include "server/answers.hpp"

namespace quellmir::server {

namespace {

http::Response json_answer(std::string body) {
  return http::Response{
      .status = 200, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}

}  // namespace

http::Response health_answer() { return json_answer(health_body()); }

http::Response models_answer(const AppState& state) {
  return json_answer(models_body(state.config.llm.model));
}

http::Response stats_answer(const AppState& state) {
  // Read on its own, before the stats lock: the two locks are never held together.
  const std::uint64_t processed = state.requests_processed->value();
  return json_answer(state.stats->read(
      [&](const ProxyStats& stats) { return stats_body(processed, state.config, stats); }));
}

http::Response metrics_answer(const AppState& state) {
  const std::uint64_t processed = state.requests_processed->value();
  const std::size_t connections = state.drain ? state.drain->connections() : 0;
  // A copy, so /proc is read and the text written without holding the stats lock.
  std::string body = state.metrics->render(state.stats->snapshot(), processed, connections,
                                            state.pipeline.classifier_counters());
  if (state.secrets) state.secrets->render_metrics(body);
  return http::Response{.status = 200,
                        .headers = {{"content-type", "text/plain; version=0.0.4; charset=utf-8"}},
                        .body = std::move(body)};
}

}  // namespace quellmir::server
