#include "server/relay.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "intent/intent.hpp"
#include "intent/routing.hpp"
#include "log/log.hpp"
#include "pipeline/compression.hpp"
#include "server/answers.hpp"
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
  /// `idle_limit`: longest wait for the next byte of the upstream; zero for none.
  /// `total_limit`: longest the stream may last from here; zero for none.
  /// `drain` (may be null) cuts the stream when serving ends; `executor` is the one
  /// next() runs on.
  UsageTrackingStream(http::ClientResponse inner, std::string model, bool is_local,
                      std::shared_ptr<StatsRecord> stats, std::chrono::seconds idle_limit,
                      std::chrono::seconds total_limit, bool withhold_usage,
                      const std::shared_ptr<http::Drain>& drain, asio::any_io_executor executor,
                      std::optional<StreamRecorder> recorder)
      : recorder_(std::move(recorder)),
        model_(std::move(model)),
        started_(Clock::now()),
        inner_(std::move(inner)),
        stats_(std::move(stats)),
        idle_limit_(idle_limit),
        total_limit_(total_limit),
        is_local_(is_local) {
    if (withhold_usage) filter_.emplace();
    // The clock runs only while the upstream owes the next piece: a slow client leaves
    // pieces waiting in the transfer's buffer, and those are handed over at once.
    inner_.set_idle_limit(idle_limit_);
    if (drain) {
      // Told on the executor next() runs on; the read it ends is next()'s own.
      drain_watch_ = http::Drain::watch(drain, http::Drain::Kind::Stream, std::move(executor),
                                        [this](http::Drain::Phase phase) {
                                          if (phase != http::Drain::Phase::Cut) return;
                                          cut_ = true;
                                          inner_.interrupt();
                                        });
    }
  }

  ~UsageTrackingStream() override {
    if (restorer_) secrets_->count_restored(restorer_->restored());
  }

  /// Placeholders in the events are turned back into values by `restorer`.
  void restore_with(std::shared_ptr<SecretGuard> secrets, std::unique_ptr<guard::StreamRestorer> restorer) {
    secrets_ = std::move(secrets);
    restorer_ = std::move(restorer);
  }

  asio::awaitable<Piece> next() override {
    for (;;) {
      if (ended_) co_return past_end();
      if (cut_) co_return cut_shutdown();
      if (total_limit_.count() > 0) {
        const auto left = started_ + total_limit_ - Clock::now();
        if (left <= Clock::duration::zero()) co_return cut_too_long();
        // The wait for the next piece ends at the total limit at the latest.
        const auto until_end = std::chrono::ceil<std::chrono::milliseconds>(left);
        inner_.set_idle_limit(idle_limit_.count() > 0 ? std::min<std::chrono::milliseconds>(idle_limit_, until_end)
                                                      : until_end);
      }
      auto piece = co_await inner_.next_chunk();
      if (cut_) co_return cut_shutdown();
      if (!piece) {
        if (inner_.idle_timed_out()) {
          const bool too_long = total_limit_.count() > 0 && Clock::now() >= started_ + total_limit_;
          co_return too_long ? cut_too_long() : cut_idle();
        }
        // Cancelled because the client went away: that is no broken stream.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return std::move(piece);
      }
      auto out = take(std::move(piece));
      if (!is_empty_chunk(out)) co_return out;
    }
  }

  std::optional<Piece> try_next() override {
    for (;;) {
      if (ended_) return past_end();
      auto piece = inner_.try_next_chunk();
      if (!piece) return std::nullopt;
      auto out = take(std::move(*piece));
      if (!is_empty_chunk(out)) return out;
    }
  }

 private:
  // Past the end or a failure the answer stays what it was, and nothing is logged again.
  Piece past_end() const {
    if (failure_) return std::unexpected(*failure_);
    return std::optional<std::string>();
  }

  // A chunk with no bytes left after the filter is not passed on: it would end a
  // chunked body.
  static bool is_empty_chunk(const Piece& p) { return p && *p && (*p)->empty(); }

  // The upstream fell silent: the client is told in an `error` event, and the answer
  // then fails (the next pull), so the connection closes without a regular end.
  Piece cut_idle() {
    ended_ = true;
    error::HttpError e;
    e.message = fmt::format("upstream sent nothing for {}s", idle_limit_.count());
    e.is_timeout = true;
    e.is_body = true;
    QLOG_ERROR(kLogTarget,
               "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
               "timeout={}): {}",
               model_, seconds_since(started_), bytes_, e.is_connect, e.is_timeout,
               error::error_chain(e));
    try_count([&] { stats_->count_broken_stream(); });
    failure_ = e;
    // What the filter held of an unterminated line goes before the event.
    std::string out = held();
    out += fmt::format(
        "event: error\ndata: {{\"error\":{{\"code\":\"UPSTREAM_TIMEOUT\",\"message\":"
        "\"Upstream sent nothing for {}s\"}}}}\n\n",
        idle_limit_.count());
    return std::optional<std::string>(std::move(out));
  }

  // The stream outlasted its total limit: as with an idle upstream, the client is told in
  // an `error` event and the answer then fails.
  Piece cut_too_long() {
    ended_ = true;
    error::HttpError e;
    e.message = fmt::format("stream lasted longer than {}s", total_limit_.count());
    e.is_timeout = true;
    e.is_body = true;
    QLOG_ERROR(kLogTarget,
               "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
               "timeout={}): {}",
               model_for_log(model_), seconds_since(started_), bytes_, e.is_connect, e.is_timeout,
               error::error_chain(e));
    try_count([&] { stats_->count_broken_stream(); });
    failure_ = e;
    std::string out = filter_ ? filter_->finish() : std::string();
    out += fmt::format(
        "event: error\ndata: {{\"error\":{{\"code\":\"LOCAL_STREAM_TOO_LONG\",\"message\":"
        "\"Local model stream lasted longer than {}s\"}}}}\n\n",
        total_limit_.count());
    return std::optional<std::string>(std::move(out));
  }

  // Serving ends: as with an idle upstream, the client is told in an `error` event and
  // the answer then fails.
  Piece cut_shutdown() {
    ended_ = true;
    error::HttpError e;
    e.message = "the server is shutting down";
    e.is_body = true;
    QLOG_WARN(kLogTarget, "Stream cut at shutdown (model={} elapsed={:.1f}s bytes={})",
              model_for_log(model_), seconds_since(started_), bytes_);
    try_count([&] { stats_->count_broken_stream(); });
    failure_ = e;
    std::string out = held();
    out += "event: error\ndata: {\"error\":{\"code\":\"SHUTDOWN\",\"message\":"
           "\"The server is shutting down\"}}\n\n";
    return std::optional<std::string>(std::move(out));
  }

  // Counts and logs what the upstream gave, and passes it on (without the usage event
  // the client did not ask for).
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
      // What came before the break goes out first; the error follows on the next pull.
      if (std::string rest = held(); !rest.empty()) return Piece(std::move(rest));
      return piece;
    }
    if (!*piece) {
      ended_ = true;
      if (recorder_) recorder_->finish();
      QLOG_INFO(kLogTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})",
                model_for_log(model_), seconds_since(started_), bytes_);
      // An unterminated last line still goes out, before the end.
      if (std::string rest = held(); !rest.empty()) return Piece(std::move(rest));
      return piece;
    }
    const std::string& chunk = **piece;
    bytes_ += chunk.size();
    if (recorder_) recorder_->add(chunk);
    scanner_.feed(chunk, [this](StreamUsage u) {
      try_count([&] {
        stats_->count_stream_usage(model_, is_local_, u.prompt_tokens, u.completion_tokens);
      });
    });
    if (filter_) **piece = filter_->filter(std::move(**piece));
    if (restorer_) **piece = restorer_->feed(**piece);
    return piece;
  }

  // At the end of the body: what the filter and the restorer still hold.
  std::string held() {
    std::string out = filter_ ? filter_->finish() : std::string();
    if (restorer_) {
      out = restorer_->feed(out);
      out += restorer_->finish();
    }
    return out;
  }

  // Present when the stream is to be stored in the answer cache once it ends whole.
  std::optional<StreamRecorder> recorder_;
  SseUsageScanner scanner_;
  // Present when the usage event was asked for by the proxy, not the client.
  std::optional<UsageEventFilter> filter_;
  std::string model_;
  Clock::time_point started_;
  // Destroying it (the client went away) abandons the upstream transfer at once.
  http::ClientResponse inner_;
  std::shared_ptr<StatsRecord> stats_;
  std::chrono::seconds idle_limit_;
  std::chrono::seconds total_limit_;
  std::uint64_t bytes_ = 0;
  bool is_local_;
  bool ended_ = false;
  std::optional<error::HttpError> failure_;
  // Set when serving ends and the drain's limit has passed.
  bool cut_ = false;
  std::shared_ptr<SecretGuard> secrets_;
  std::unique_ptr<guard::StreamRestorer> restorer_;
  // Last: it goes first, so no notice reaches a stream partly destroyed.
  http::Drain::Watch drain_watch_;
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

// A limit in seconds, bounded so that the timers can hold it; zero: none.
std::chrono::seconds bounded_secs(std::uint64_t secs) {
  constexpr std::uint64_t kMax = 1'000'000'000;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

// The limit for the head and for silence afterwards: the local model's own for it.
std::chrono::seconds upstream_limit(const AppState& app, bool is_local) {
  return bounded_secs(is_local ? app.config.llm.timeout_secs : app.config.server.upstream_timeout_secs);
}

}  // namespace

asio::awaitable<std::expected<http::Response, error::ProxyError>> relay_stream(
    SharedState state, types::ChatCompletionRequest request, std::optional<std::string> authorization,
    std::optional<CacheTicket> ticket, bool bypass) {
  const AppState& app = *state;
  std::string model = request.model;
  const bool is_local = model == app.config.llm.model;
  app.stats->count_stream_start(model, is_local);
  const auto start = Clock::now();

  // The usage is asked for when the client did not say whether it wants it; the event
  // that carries it is then counted but not passed on.
  bool withhold_usage = false;
  if (!request.stream_options) request.stream_options.emplace();
  if (!request.stream_options->include_usage) {
    request.stream_options->include_usage = true;
    withhold_usage = true;
  }
  std::uint64_t body_bytes = 0;
  for (const auto& m : request.messages) body_bytes += content_text_length(m.content);
  // The authorization goes to the upstream only, never to the local model.
  http::OutboundRequest out =
      post_json(is_local ? app.local_model.join("") : upstream_chat_url(app), std::move(request),
                is_local ? app.local_model.basic_authorization() : upstream_authorization(app, authorization));
  std::string probe_target = probe_target_of(app.config.server.upstream_url);
  // The local model is on this machine: what it gets is not guarded.
  SecretGuard::Outcome guarded;
  if (!is_local) guarded = guard_outbound(app, out, authorization, bypass);
  if (guarded.refusal) co_return std::move(*guarded.refusal);

  // The limit bounds the wait for the head only: the body of a stream may rightly last
  // longer, and UsageTrackingStream's idle limit watches it instead.
  const auto limit = upstream_limit(app, is_local);
  out.total_timeout = std::chrono::milliseconds(0);
  out.head_timeout = limit;
  auto sent = co_await app.client.send(std::move(out));
  if (app.metrics && sent) {
    app.metrics->observe_head(is_local ? Metrics::Target::LocalModel : Metrics::Target::Upstream,
                              Clock::now() - start);
  }
  if (!sent) {
    const error::HttpError& e = sent.error();
    // Cancelled because the client went away: the upstream did not fail, so there is
    // nothing to diagnose.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    const std::string_view what = is_local ? "Failed to call local LLM: " : "Failed to call upstream: ";
    if (cancelled != asio::cancellation_type::none) {
      co_return std::unexpected(error::ProxyError::upstream(std::string(what) + e.display()));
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
    co_return std::unexpected(error::ProxyError::upstream(std::string(what) + e.display()));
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
  // A stream whose placeholders are restored is not stored: the store holds what the
  // upstream sent, and a hit would replay the placeholders.
  std::optional<StreamRecorder> recorder;
  if (ticket && !is_local && status == 200 && !guarded.restore_scope) {
    recorder.emplace(std::move(*ticket), app.metrics);
    res.headers.emplace_back("x-quellmir-cache", "miss");
  }
  auto body = std::make_unique<UsageTrackingStream>(std::move(upstream), std::move(model),
                                                    is_local, app.stats, limit,
                                                    is_local ? bounded_secs(app.config.llm.stream_max_secs)
                                                             : std::chrono::seconds(0),
                                                    withhold_usage, app.drain,
                                                    co_await asio::this_coro::executor, std::move(recorder));
  if (guarded.restore_scope) {
    body->restore_with(app.secrets, app.secrets->stream_restorer(*guarded.restore_scope));
  }
  res.stream = std::move(body);
  co_return res;
}

asio::awaitable<std::expected<http::Response, error::ProxyError>> process_stream(
    SharedState state, types::ChatCompletionRequest request, std::optional<std::string> authorization,
    std::optional<CacheTicket> ticket) {
  auto outcome = co_await state->pipeline.process(request.messages, {});
  if (!outcome) {
    QLOG_ERROR(kLogTarget, "Pipeline error: {}", outcome.error().display());
    co_return co_await relay_stream(std::move(state), std::move(request), std::move(authorization),
                                    std::move(ticket));
  }
  pipeline::PipelineResult& result = *outcome;
  if (state->metrics) {
    state->metrics->count_classification(result.verdict_source, result.cache_lookup, result.classification_time);
    state->metrics->count_images(result.image_summary);
  }
  QLOG_INFO(kLogTarget, "Intent: {}, Route: {}, Local: {}",
            intent::category_name(result.classification.intent), intent::route_name(result.route),
            result.is_local);
  switch (result.route) {
    case intent::Route::LocalOnly: {
      if (!result.local_commands.empty()) {
        QLOG_INFO(kLogTarget, "Pre-executing {} local commands", result.local_commands.size());
      }
      state->stats->count_local_answer(estimate_tokens(request.messages));
      // The upstream gets the request when the local model cannot answer it.
      types::ChatCompletionRequest fallback = request;
      request.model = state->config.llm.model;
      auto local = co_await relay_stream(state, std::move(request), std::nullopt);
      std::string reason;
      if (!local) {
        reason = local.error().display();
      } else if (local->status < 200 || local->status > 299) {
        reason = fmt::format("it answered status {}", local->status);
      } else {
        co_return local;
      }
      QLOG_WARN(kLogTarget, "Local answer failed, streaming from upstream: {}", text::log_text(reason));
      fallback.messages =
          pipeline::compress_context(state->config.text_compression, std::move(fallback.messages));
      const auto images = co_await state->pipeline.prepare_images(fallback.messages);
      if (state->metrics) state->metrics->count_images(images);
      co_return co_await relay_stream(std::move(state), std::move(fallback), std::move(authorization));
    }
    // The cache is asked before classification, so a request routed here was not found
    // in it: it goes upstream like the remote routes.
    case intent::Route::Cached:
    case intent::Route::LocalThenRemote:
    case intent::Route::RemoteOnly:
      request.messages = std::move(result.messages);
      co_return co_await relay_stream(std::move(state), std::move(request), std::move(authorization),
                                      std::move(ticket));
  }
  std::unreachable();
}

}  // namespace quellmir::server
