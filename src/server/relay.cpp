#include "server/relay.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "server/forward.hpp"
#include "server/probe.hpp"
#include "server/sse_usage.hpp"
#include "server/stats.hpp"
#include "text/case_map.hpp"
#include "text/format.hpp"
#include "text/url.hpp"

namespace quellmir::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "quellmir::server";

float seconds_since(Clock::time_point start) {
  return std::chrono::duration<float>(Clock::now() - start).count();
}

// Counter updates from the body must never stop the bytes: if the record cannot be
// updated (its lock failed, no memory for a new model entry), the update is skipped.
template <class F>
void try_count(F&& update) noexcept {
  try {
    update();
  } catch (const std::exception&) {
  }
}

// The upstream's body passed on chunk by chunk, unchanged, while a copy of each chunk
// is scanned for usage.
class UsageTrackingStream final : public http::BodyStream {
 public:
  UsageTrackingStream(http::ClientResponse inner, std::string model, bool is_local,
                      std::shared_ptr<StatsRecord> stats)
      : model_(std::move(model)),
        started_(Clock::now()),
        inner_(std::move(inner)),
        stats_(std::move(stats)),
        is_local_(is_local) {}

  asio::awaitable<Piece> next() override {
    if (ended_) co_return past_end();
    auto piece = co_await inner_.next_chunk();
    if (!piece) {
      // Cancelled because the client went away: that is no broken stream.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return std::move(piece);
    }
    co_return take(std::move(piece));
  }

  std::optional<Piece> try_next() override {
    if (ended_) return past_end();
    auto piece = inner_.try_next_chunk();
    if (!piece) return std::nullopt;
    return take(std::move(*piece));
  }

 private:
  // Past the end or a failure the answer stays what it was, and nothing is logged again.
  Piece past_end() const {
    if (failure_) return std::unexpected(*failure_);
    return std::optional<std::string>();
  }

  // Counts and logs what the upstream gave, and passes it on.
  Piece take(Piece piece) {
    if (!piece) {
      ended_ = true;
      const error::HttpError& e = piece.error();
      QLOG_ERROR(kLogTarget,
                 "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
                 "timeout={}): {}",
                 model_for_log(model_), seconds_since(started_), bytes_, e.is_connect, e.is_timeout,
                 text::log_text(error::error_chain(e)));
      try_count([&] { stats_->count_broken_stream(); });
      failure_ = e;
      return piece;
    }
    if (!*piece) {
      ended_ = true;
      QLOG_INFO(kLogTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})",
                model_for_log(model_), seconds_since(started_), bytes_);
      return piece;
    }
    const std::string& chunk = **piece;
    bytes_ += chunk.size();
    scanner_.feed(chunk, [this](StreamUsage u) {
      try_count([&] {
        stats_->count_stream_usage(model_, is_local_, u.prompt_tokens, u.completion_tokens);
      });
    });
    return piece;
  }

  SseUsageScanner scanner_;
  std::string model_;
  Clock::time_point started_;
  // Destroying it (the client went away) abandons the upstream transfer at once.
  http::ClientResponse inner_;
  std::shared_ptr<StatsRecord> stats_;
  std::uint64_t bytes_ = 0;
  bool is_local_;
  bool ended_ = false;
  std::optional<error::HttpError> failure_;
};

// "host:port" of the upstream URL for the probe: the port the URL names, else the
// scheme's (80 for http, 443 otherwise).
std::string probe_target_of(std::string_view url) {
  const auto authority = text::url_authority(url);
  std::string target(authority.host);
  target += ':';
  if (!authority.port.empty()) {
    target += authority.port;
  } else {
    target += text::ascii_iequals(authority.scheme, "http") ? "80" : "443";
  }
  return target;
}

}  // namespace

asio::awaitable<std::expected<http::Response, error::ProxyError>> relay_stream(
    SharedState state, types::ChatCompletionRequest request, std::optional<std::string> authorization) {
  const AppState& app = *state;
  std::string model = request.model;
  const bool is_local = model == app.config.llm.model;
  app.stats->count_stream_start(model, is_local);
  const auto start = Clock::now();

  if (!request.stream_options) request.stream_options = types::StreamOptions{.include_usage = true};
  std::uint64_t body_bytes = 0;
  for (const auto& m : request.messages) body_bytes += content_text_length(m.content);
  // The authorization goes to the upstream only, never to the local model.
  http::OutboundRequest out =
      post_json(is_local ? app.config.llm.endpoint : upstream_chat_url(app), std::move(request),
                is_local ? std::nullopt : authorization);
  std::string probe_target = probe_target_of(app.config.server.upstream_url);

  auto sent = co_await app.client.send(std::move(out));
  if (!sent) {
    const error::HttpError& e = sent.error();
    // Cancelled because the client went away: the upstream did not fail, so there is
    // nothing to diagnose.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) {
      co_return std::unexpected(error::ProxyError::upstream("Failed to call upstream: " + e.display()));
    }
    const float elapsed = seconds_since(start);
    if (is_local) {
      QLOG_ERROR(kLogTarget,
                 "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                 model_for_log(model), elapsed, e.is_connect, e.is_timeout,
                 text::log_text(error::error_chain(e)));
    } else {
      QLOG_ERROR(kLogTarget,
                 "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                 "timeout={} body={} decode={}): {} | debug: {}",
                 model_for_log(model), elapsed, body_bytes, e.is_connect, e.is_timeout, e.is_body,
                 e.is_decode, text::log_text(error::error_chain(e)), e.debug());
      tcp_probe(co_await asio::this_coro::executor, std::move(probe_target));
    }
    co_return std::unexpected(error::ProxyError::upstream("Failed to call upstream: " + e.display()));
  }

  http::ClientResponse upstream = std::move(*sent);
  const unsigned status = upstream.status();
  if (status < 200 || status > 299) {
    QLOG_ERROR(kLogTarget, "Stream upstream returned non-2xx: {} (model={} local={})",
               upstream.status_line(), model_for_log(model), is_local);
  }
  // Nothing of the upstream's head is passed on but its status.
  upstream.forget_headers();
  http::Response res;
  res.status = status;
  res.headers = {{"content-type", "text/event-stream"},
                 {"cache-control", "no-cache"},
                 {"x-accel-buffering", "no"}};
  res.stream = std::make_unique<UsageTrackingStream>(std::move(upstream), std::move(model), is_local,
                                                     app.stats);
  co_return res;
}

}  // namespace quellmir::server
