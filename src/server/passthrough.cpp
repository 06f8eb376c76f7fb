#include "server/passthrough.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "error/error.hpp"
#include "image/pool.hpp"
#include "log/log.hpp"
#include "server/forward.hpp"
#include "server/intake.hpp"
#include "server/sse_usage.hpp"
#include "text/case_map.hpp"
#include "types/json.hpp"

namespace quellmir::server {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quellmir::server";
// The per-model key of an answer that names no model, for a request that named none.
constexpr std::string_view kUnknownModel = "unknown";

// The client's headers the upstream gets, the first of each; no others.
constexpr std::array<std::string_view, 6> kForwardedHeaders = {
    "authorization",       "content-type",   "accept",
    "openai-organization", "openai-project", "openai-beta"};

// Longest event line read for usage: a `response.completed` event carries the whole
// response, its output text included, so it can be far longer than a chat chunk.
constexpr std::size_t kMaxEventLine = 1024 * 1024;

enum class Api { Responses, Embeddings };

std::string_view api_name(Api api) {
  switch (api) {
    case Api::Responses: return "Responses";
    case Api::Embeddings: return "Embeddings";
  }
  return {};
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a path segment could lead an upstream outside the route: "." or ".." (which
// URL handling resolves away), or a '/' or '\' of its own, each also percent-encoded
// (an upstream that decodes the path before it routes would read them as structure).
bool is_unsafe_segment(std::string_view segment) {
  std::size_t length = 0;
  bool all_dots = true;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '%' && i + 2 < segment.size()) {
      const int hi = hex_value(segment[i + 1]);
      const int lo = hex_value(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    if (c == '/' || c == '\\') return true;
    all_dots = all_dots && c == '.';
    ++length;
  }
  return all_dots && (length == 1 || length == 2);
}

bool has_unsafe_segment(std::string_view path) {
  while (!path.empty()) {
    path.remove_prefix(1);  // the '/'
    const std::size_t end = std::min(path.find('/'), path.size());
    if (is_unsafe_segment(path.substr(0, end))) return true;
    path.remove_prefix(end);
  }
  return false;
}

// The methods the Responses and embeddings APIs define; others are never forwarded.
constexpr std::string_view kAllowedMethods = "GET, POST, DELETE";

bool is_allowed_method(std::string_view method) {
  return method == "GET" || method == "POST" || method == "DELETE";
}

std::string_view query_of(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q);
}

// Whether the query holds stream=true, as a retrieval asks for an event stream.
bool query_asks_stream(std::string_view query) {
  if (query.empty()) return false;
  query.remove_prefix(1);
  while (!query.empty()) {
    const std::size_t end = std::min(query.find('&'), query.size());
    if (query.substr(0, end) == "stream=true") return true;
    query.remove_prefix(std::min(query.size(), end + 1));
  }
  return false;
}

bool is_event_stream(std::optional<std::string_view> content_type) {
  constexpr std::string_view kType = "text/event-stream";
  if (!content_type || content_type->size() < kType.size()) return false;
  if (!text::ascii_iequals(content_type->substr(0, kType.size()), kType)) return false;
  return content_type->size() == kType.size() || (*content_type)[kType.size()] == ';' ||
         (*content_type)[kType.size()] == ' ';
}

// The usage of a Responses event line: counted only from the `response.completed` event,
// whose response carries the whole request's counts.
std::optional<StreamUsage> completed_usage(std::string_view line) {
  constexpr std::string_view kData = "data: ";
  if (!line.starts_with(kData)) return std::nullopt;
  const std::string_view payload = line.substr(kData.size());
  // Only an event that spells the type (or may, through an escape) is worth parsing.
  if (payload.find("response.completed") == std::string_view::npos &&
      payload.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  const auto facts = types::scan_relayed(payload, "response");
  if (!facts || facts->type != "response.completed") return std::nullopt;
  if (!facts->input_tokens || !facts->output_tokens) return std::nullopt;
  return StreamUsage{*facts->input_tokens, *facts->output_tokens};
}

// The upstream's event stream passed on chunk by chunk, unchanged, while a copy of each
// chunk is scanned for the completed response's usage.
class CountedEventStream final : public http::BodyStream {
 public:
  CountedEventStream(http::ClientResponse inner, std::string model, std::string path,
                     std::shared_ptr<StatsRecord> stats)
      : model_(std::move(model)),
        path_(std::move(path)),
        inner_(std::move(inner)),
        stats_(std::move(stats)) {}

  ~CountedEventStream() override {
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
      auto piece = co_await inner_.next_chunk();
      if (!piece) {
        // Cancelled because the client went away: that is no broken stream.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return std::move(piece);
      }
      auto out = take(std::move(piece));
      // A chunk the restorer holds whole is not passed on: it would end a chunked body.
      if (!(out && *out && (*out)->empty())) co_return out;
    }
  }

  std::optional<Piece> try_next() override {
    for (;;) {
      if (ended_) return past_end();
      auto piece = inner_.try_next_chunk();
      if (!piece) return std::nullopt;
      auto out = take(std::move(*piece));
      if (!(out && *out && (*out)->empty())) return out;
    }
  }

 private:
  Piece past_end() const {
    if (failure_) return std::unexpected(*failure_);
    return std::optional<std::string>();
  }

  Piece take(Piece piece) {
    if (!piece) {
      ended_ = true;
      const error::HttpError& e = piece.error();
      QLOG_ERROR(kTarget, "Passthrough stream broke (path={} bytes={} connect={} timeout={}): {}",
                 path_, bytes_, e.is_connect, e.is_timeout, error::error_chain(e));
      try_count([&] { stats_->count_broken_stream(); });
      failure_ = e;
      if (restorer_) {
        if (std::string rest = restorer_->finish(); !rest.empty()) return Piece(std::move(rest));
      }
      return piece;
    }
    if (!*piece) {
      ended_ = true;
      if (restorer_) {
        if (std::string rest = restorer_->finish(); !rest.empty()) return Piece(std::move(rest));
      }
      return piece;
    }
    const std::string& chunk = **piece;
    bytes_ += chunk.size();
    scanner_.feed(chunk, [this](StreamUsage u) {
      try_count(
          [&] { stats_->count_stream_usage(model_, false, u.prompt_tokens, u.completion_tokens); });
    });
    if (!warned_ && scanner_.dropped_lines() > 0) {
      warned_ = true;
      QLOG_WARN(kTarget,
                "Passthrough stream line over {} bytes was not read (path={}): its tokens, if any, are not counted",
                kMaxEventLine, path_);
    }
    if (restorer_) **piece = restorer_->feed(**piece);
    return piece;
  }

  SseUsageScanner scanner_{kMaxEventLine, &completed_usage};
  std::string model_;
  std::string path_;
  // Destroying it (the client went away) abandons the upstream transfer at once.
  http::ClientResponse inner_;
  std::shared_ptr<StatsRecord> stats_;
  std::uint64_t bytes_ = 0;
  bool ended_ = false;
  bool warned_ = false;
  std::optional<error::HttpError> failure_;
  std::shared_ptr<SecretGuard> secrets_;
  std::unique_ptr<guard::StreamRestorer> restorer_;
};

// The tokens a whole answer reports: Responses count input and output, embeddings
// only their prompt.
std::pair<std::uint64_t, std::uint64_t> answer_tokens(Api api, const types::RelayedFacts& facts) {
  switch (api) {
    case Api::Responses: return {facts.input_tokens.value_or(0), facts.output_tokens.value_or(0)};
    case Api::Embeddings: return {facts.prompt_tokens.value_or(0), 0};
  }
  return {0, 0};
}

http::OutboundRequest outbound_request(const AppState& app, http::Request& req) {
  http::OutboundRequest out{.method = req.method, .url = {}, .headers = {}, .body = {}};
  // The route's path after "/v1", with the query as received.
  const std::string_view below_v1 = std::string_view(req.path).substr(3);
  const std::string_view query = query_of(req.target);
  out.url = app.upstream.join(below_v1, query);
  for (const std::string_view name : kForwardedHeaders) {
    if (const auto value = req.header(name)) out.headers.emplace_back(name, *value);
  }
  // The client's own request id when it sent one, else ours.
  if (const auto client_id = req.header("x-request-id")) {
    out.headers.emplace_back("x-request-id", *client_id);
  } else if (req.id != 0) {
    const auto text = log::request_id_text(req.id);
    out.headers.emplace_back("x-request-id", std::string(text.data(), text.size()));
  }
  if (!req.header("authorization")) {
    if (const auto& basic = app.upstream.basic_authorization()) out.headers.emplace_back("authorization", *basic);
  }
  out.body = std::move(req.body);
  return out;
}

asio::awaitable<http::Response> relay(SharedState state, http::Request req, Api api) {
  if (req.body_too_large) co_return body_too_large_refusal();
  if (!is_allowed_method(req.method)) {
    co_return http::Response{.status = 405, .headers = {{"allow", std::string(kAllowedMethods)}}};
  }
  if (has_unsafe_segment(req.path)) co_return http::Response{.status = 404};
  const AppState& app = *state;

  // A large body (images) is read and guarded on the blocking pool.
  const bool off_loop = req.body.size() >= kOffLoopBodyBytes;
  image::BlockingPool* pool = off_loop ? &app.pipeline.blocking_pool() : nullptr;

  // The body is read only for the log line and the counters; it goes out as it came.
  std::optional<types::RelayedFacts> asked;
  if (off_loop) {
    asked = co_await pool->run([&req] { return types::scan_relayed(req.body); });
  } else if (!req.body.empty()) {
    asked = types::scan_relayed(req.body);
  }
  std::string model = asked && asked->model ? *asked->model : std::string(kUnknownModel);
  std::string path = req.path;
  if (api == Api::Responses) {
    const bool stream = (asked && asked->stream) || query_asks_stream(query_of(req.target));
    QLOG_INFO(kTarget, "Responses request: method={} path={} stream={}", req.method, path, stream);
  } else {
    QLOG_INFO(kTarget, "Embeddings request: model={}", model);
  }
  auto out = outbound_request(app, req);
  // Both APIs send what they are given to the remote model: the body is guarded like a
  // chat request's. Embeddings answer with vectors, with nothing to restore.
  SecretGuard::Outcome guarded;
  if (!out.body.empty()) {
    std::optional<std::string> authorization;
    if (const auto a = req.header("authorization")) authorization.emplace(*a);
    if (off_loop) {
      guarded = co_await pool->run([&] { return guard_outbound(app, out, authorization, false); });
    } else {
      guarded = guard_outbound(app, out, authorization, false);
    }
    if (guarded.refusal) co_return std::move(*guarded.refusal);
    if (api == Api::Embeddings) guarded.restore_scope.reset();
  }
  // Nothing more of the request is needed while the answer is awaited, which can take minutes.
  decltype(req.headers)().swap(req.headers);
  auto sent = co_await app.client.send(std::move(out));
  if (!sent) {
    const error::HttpError& e = sent.error();
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled == asio::cancellation_type::none) {
      QLOG_ERROR(kTarget, "{} upstream call failed (path={} connect={} timeout={}): {}",
                 api_name(api), path, e.is_connect, e.is_timeout, error::error_chain(e));
    }
    co_return error_response(
        error::ProxyError::upstream("Failed to call upstream: " + e.display()));
  }

  http::ClientResponse upstream = std::move(*sent);
  http::Response res{.status = upstream.status(), .headers = {}, .body = {}, .stream = {}};
  const auto content_type = upstream.header("content-type");
  if (content_type) res.headers.emplace_back("content-type", *content_type);
  if (const auto id = upstream.header("x-request-id"))
    res.headers.emplace_back("x-quellmir-request-id", *id);

  if (is_event_stream(content_type)) {
    app.stats->count_stream_start(model, false);
    upstream.forget_headers();
    auto stream = std::make_unique<CountedEventStream>(std::move(upstream), std::move(model),
                                                       std::move(path), app.stats);
    if (guarded.restore_scope) {
      stream->restore_with(app.secrets, app.secrets->stream_restorer(*guarded.restore_scope));
    }
    res.stream = std::move(stream);
    co_return res;
  }

  auto body = co_await upstream.read_all(app.config.server.max_answer_bytes);
  if (!body) {
    co_return error_response(
        error::ProxyError::upstream("Failed to read upstream response: " + body.error().display()));
  }
  if (const auto facts = types::scan_relayed(*body)) {
    const auto [input, output] = answer_tokens(api, *facts);
    app.stats->count_remote_answer(facts->model ? *facts->model : model, input, output);
  }
  if (guarded.restore_scope) app.secrets->restore(*guarded.restore_scope, *body);
  res.body = std::move(*body);
  hold_answer(res, upstream);
  co_return res;
}

}  // namespace

asio::awaitable<http::Response> responses_api(SharedState state, http::Request req) {
  return relay(std::move(state), std::move(req), Api::Responses);
}

asio::awaitable<http::Response> embeddings(SharedState state, http::Request req) {
  return relay(std::move(state), std::move(req), Api::Embeddings);
}

}  // namespace quellmir::server
