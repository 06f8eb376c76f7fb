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
                      std::shared_ptr<StatsRecord> stats, bool withhold_usage)
      : model_(std::move(model)),
        started_(Clock::now()),
        inner_(std::move(inner)),
        stats_(std::move(stats)),
        is_local_(is_local) {
    if (withhold_usage) filter_.emplace();
  }

  asio::awaitable<Piece> next() override {
    for (;;) {
      if (ended_) co_return past_end();
      auto piece = co_await inner_.next_chunk();
      if (!piece) {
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

  // Counts and logs what the upstream gave, and passes it on (without the usage event
  // the client did not ask for).
  Piece take(Piece piece) {
    if (!piece) {
      ended_ = true;
      const error::HttpError& e = piece.error();
      QLOG_ERROR(kLogTarget,
                 "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
                 "timeout={}): {}",
                 model_, seconds_since(started_), bytes_, e.is_connect, e.is_timeout,
                 error::error_chain(e));
      try_count([&] { stats_->count_broken_stream(); });
      failure_ = e;
      // What came before the break goes out first; the error follows on the next pull.
      if (filter_) {
        if (std::string rest = filter_->finish(); !rest.empty()) return Piece(std::move(rest));
      }
      return piece;
    }
    if (!*piece) {
      ended_ = true;
      QLOG_INFO(kLogTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_,
                seconds_since(started_), bytes_);
      // An unterminated last line still goes out, before the end.
      if (filter_) {
        if (std::string rest = filter_->finish(); !rest.empty()) return Piece(std::move(rest));
      }
      return piece;
    }
    const std::string& chunk = **piece;
    bytes_ += chunk.size();
    scanner_.feed(chunk, [this](StreamUsage u) {
      try_count([&] {
        stats_->count_stream_usage(model_, is_local_, u.prompt_tokens, u.completion_tokens);
      });
    });
    if (filter_) **piece = filter_->filter(std::move(**piece));
    return piece;
  }

  SseUsageScanner scanner_;
  // Present when the usage event was asked for by the proxy, not the client.
  std::optional<UsageEventFilter> filter_;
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

// Host (and port, when the URL names one) of the upstream URL, for the probe.
std::string probe_host_of(std::string_view url) {
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (url.starts_with("http://")) url.remove_prefix(7);
  return std::string(url.substr(0, url.find('/')));
}

}  // namespace

asio::awaitable<std::expected<http::Response, error::ProxyError>> relay_stream(
    SharedState state, types::ChatCompletionRequest request, std::optional<std::string> authorization) {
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
      post_json(is_local ? app.config.llm.endpoint : upstream_chat_url(app), std::move(request),
                is_local ? std::nullopt : authorization);
  std::string probe_host = probe_host_of(app.config.server.upstream_url);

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
                 model, elapsed, e.is_connect, e.is_timeout, error::error_chain(e));
    } else {
      QLOG_ERROR(kLogTarget,
                 "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                 "timeout={} body={} decode={}): {} | debug: {}",
                 model, elapsed, body_bytes, e.is_connect, e.is_timeout, e.is_body, e.is_decode,
                 error::error_chain(e), e.debug());
      tcp_probe(co_await asio::this_coro::executor, std::move(probe_host) + ":443");
    }
    co_return std::unexpected(error::ProxyError::upstream("Failed to call upstream: " + e.display()));
  }

  http::ClientResponse upstream = std::move(*sent);
  const unsigned status = upstream.status();
  if (status < 200 || status > 299) {
    QLOG_ERROR(kLogTarget, "Stream upstream returned non-2xx: {} (model={} local={})",
               upstream.status_line(), model, is_local);
  }
  // Nothing of the upstream's head is passed on but its status.
  upstream.forget_headers();
  http::Response res;
  res.status = status;
  res.headers = {{"content-type", "text/event-stream"},
                 {"cache-control", "no-cache"},
                 {"x-accel-buffering", "no"}};
  res.stream = std::make_unique<UsageTrackingStream>(std::move(upstream), std::move(model),
                                                     is_local, app.stats, withhold_usage);
  co_return res;
}

}  // namespace quellmir::server
