/*
 * Answers chat requests from stored responses and stores new ones. look_up_answer tries an exact
 * key and returns either a finished response or a ticket for storing the coming answer. With
 * embeddings available, a miss may go on to look_up_similar, which compares vectors and, if
 * nothing is close enough, leaves the vector in the ticket. The ticket is then used by
 * store_answer for a whole body, or by StreamRecorder for a stream that ran to its end marker. An
 * eligible lookup is counted as hit or miss once, by the step that settles it.
 */
#include "server/answer_cache.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "intent/routing.hpp"
#include "log/log.hpp"
#include "server/forward.hpp"
#include "server/metrics.hpp"
#include "server/sse_usage.hpp"
#include "server/state.hpp"
#include "text/format.hpp"
#include "types/json.hpp"

namespace quellmir::server {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quellmir::server";

// Metrics are optional; without them the outcome simply goes uncounted.
void count(const AppState& state, Metrics::CacheResult result) {
  if (state.metrics) state.metrics->count_cache(result);
}

// A stored stream written again event by event, each event one piece, as the upstream
// framed them; the usage event is left out for a client that did not ask for it.
class ReplayStream final : public http::BodyStream {
 public:
  // The filter exists only when usage is withheld, so its presence also serves as the flag for
  // that.
  ReplayStream(std::shared_ptr<const cache::Entry> entry, bool withhold_usage) : entry_(std::move(entry)) {
    if (withhold_usage) filter_.emplace();
  }

  // The whole answer is in memory, so nothing here waits: both calls take the same step, and
  // try_next has a piece or the end ready each time.
  asio::awaitable<Piece> next() override { co_return step(); }
  std::optional<Piece> try_next() override { return step(); }

 private:
  Piece step() {
    const std::string& events = entry_->body;
    while (pos_ < events.size()) {
      // The view points into the stored body, which `entry_` keeps alive; only the current event
      // is copied out.
      const std::string_view rest = std::string_view(events).substr(pos_);
      const std::size_t n = first_event_length(rest);
      pos_ += n;
      std::string piece(rest.substr(0, n));
      if (filter_) piece = filter_->filter(std::move(piece));
      // An empty piece would end a chunked body.
      if (!piece.empty()) return Piece(std::move(piece));
    }
    if (filter_) {
      // Hands over whatever the filter still holds after the last event. Resetting it makes this
      // happen once, so the next call goes straight to the end marker.
      std::string rest = filter_->finish();
      filter_.reset();
      if (!rest.empty()) return Piece(std::move(rest));
    }
    // A piece without a string marks the end. Later calls give it again, since `pos_` stays at the
    // end of the body.
    return Piece(std::optional<std::string>());
  }

  std::shared_ptr<const cache::Entry> entry_;
  std::size_t pos_ = 0;
  std::optional<UsageEventFilter> filter_;
};

// Most bytes of an embeddings answer read (a few thousand numbers are far less).
constexpr std::size_t kMaxEmbeddingAnswer = 8 * 1024 * 1024;

// The first vector of an embeddings answer (`data[0].embedding`); nullopt when the
// answer has none or it holds something other than numbers.
std::optional<std::vector<float>> read_embedding(std::string_view body) {
  const auto json = types::parse_json(body);
  if (!json) return std::nullopt;
  const types::JsonValue* data = json->find("data");
  if (data == nullptr || data->as_array() == nullptr || data->as_array()->empty()) return std::nullopt;
  const types::JsonValue* embedding = data->as_array()->front().find("embedding");
  if (embedding == nullptr || embedding->as_array() == nullptr) return std::nullopt;
  std::vector<float> out;
  out.reserve(embedding->as_array()->size());
  for (const auto& v : *embedding->as_array()) {
    // One element that is not a number discards the whole vector. An empty array, by contrast,
    // gives an empty vector, which look_up_similar treats as no vector.
    if (!v.is_number()) return std::nullopt;
    out.push_back(static_cast<float>(v.number()));
  }
  return out;
}

// One embedding request, bounded by `cache.embeddings-timeout-ms`; any failure is
// logged at debug level and gives nullopt.
asio::awaitable<std::optional<std::vector<float>>> fetch_embedding(const AppState& state, const text::BaseUrl& endpoint,
                                                                   std::string text) {
  // `state` and `endpoint` are references used across the waits below, so both must outlive this
  // coroutine.
  const auto& settings = state.config.cache;
  types::JsonValue request{types::JsonObject{
      {"input", types::JsonValue{std::move(text)}},
      {"model", types::JsonValue{settings.embeddings_model.empty() ? state.config.llm.model
                                                                    : settings.embeddings_model}}}};
  http::OutboundRequest out;
  out.url = endpoint.join("/embeddings");
  out.headers.emplace_back("content-type", "application/json");
  if (const auto& basic = endpoint.basic_authorization()) out.headers.emplace_back("authorization", *basic);
  types::append_json(out.body, request);
  // No setting can remove the bound: 0 becomes 1 ms and 900,000 becomes 600,000 ms, ten minutes.
  // The same limit covers the response head and the whole exchange.
  const auto limit = std::chrono::milliseconds(std::clamp<std::uint64_t>(settings.embeddings_timeout_ms, 1, 600'000));
  out.total_timeout = limit;
  out.head_timeout = limit;
  auto sent = co_await state.client.send(std::move(out));
  if (!sent) {
    QLOG_DEBUG(kTarget, "No embedding for the cache: {}", sent.error().display());
    co_return std::nullopt;
  }
  // Any other status ends the attempt before its body is read.
  if (sent->status() != 200) {
    QLOG_DEBUG(kTarget, "No embedding for the cache: the endpoint answered {}", sent->status_line());
    co_return std::nullopt;
  }
  auto body = co_await sent->read_all(kMaxEmbeddingAnswer);
  if (!body) {
    QLOG_DEBUG(kTarget, "No embedding for the cache: {}", body.error().display());
    co_return std::nullopt;
  }
  auto vector = read_embedding(*body);
  if (!vector) QLOG_DEBUG(kTarget, "No embedding for the cache: the answer holds no vector");
  co_return vector;
}

// The answer made from a stored entry; a stream replays the shared entry itself.
http::Response hit_answer(std::shared_ptr<const cache::Entry> entry, bool withhold_usage) {
  http::Response res;
  res.status = 200;
  // The flag comes from the stored entry and decides the form of the answer. It is read before the
  // entry is moved into the replay.
  if (entry->stream) {
    res.headers = {{"content-type", "text/event-stream"},
                   {"cache-control", "no-cache"},
                   {"x-accel-buffering", "no"},
                   {"x-quellmir-cache", "hit"}};
    res.stream = std::make_unique<ReplayStream>(std::move(entry), withhold_usage);
  } else {
    res.headers = {{"content-type", entry->content_type.empty() ? std::string("application/json")
                                                                : entry->content_type},
                   {"x-quellmir-cache", "hit"}};
    // The entry is shared and constant, so a plain answer needs its own copy of the body.
    res.body = entry->body;
  }
  return res;
}

}  // namespace

// A null result means no caching: look_up_answer then returns an empty lookup, and requests go on
// without a ticket. Failing to open the store is therefore a warning, not a startup error.
std::shared_ptr<cache::Store> open_answer_cache(const config::CacheConfig& settings) {
  if (!settings.enabled) return nullptr;
  std::error_code ec;
  // Relative to the working directory, as the log file is.
  auto dir = std::filesystem::absolute(settings.cache_dir, ec);
  // If the absolute path cannot be formed, the configured one is used as written.
  if (ec) dir = settings.cache_dir;
  // The caps keep the arithmetic below in range: 2^40 MB times 2^20 is 2^60 bytes, which fits 64
  // bits, where an unbounded setting could wrap round to a small limit. Capped minutes also stay
  // positive when cast to a signed type.
  constexpr std::uint64_t kMaxMinutes = 1ull << 32;
  constexpr std::uint64_t kMaxMb = 1ull << 40;
  cache::StoreOptions options{
      .dir = dir,
      .ttl = std::chrono::minutes(static_cast<std::int64_t>(std::min(settings.ttl_minutes, kMaxMinutes))),
      .max_bytes = std::min(settings.max_size_mb, kMaxMb) * 1024 * 1024,
      .memory_bytes = std::min(settings.memory_mb, kMaxMb) * 1024 * 1024,
      .now = {}};
  auto store = cache::Store::open(std::move(options));
  if (!store) {
    QLOG_WARN(kTarget, "Answer cache off: {}", text::log_text(store.error()));
    return nullptr;
  }
  QLOG_DEBUG(kTarget, "Answer cache in {}", text::log_text(cache::store_file(dir).string()));
  return std::move(*store);
}

// Adjusts the stream options of `request` while the keys are computed and puts them back before
// returning, on a hit as on a miss, so the caller gets its request back as it was.
CacheLookup look_up_answer(const AppState& state, types::ChatCompletionRequest& request,
                           const std::optional<std::string>& authorization,
                           std::optional<std::string_view> cache_control,
                           std::optional<std::string_view> cache_header) {
  CacheLookup out;
  // With no working cache nothing is counted; "skipped" is kept for requests that a working cache
  // declines.
  if (!state.cache || !state.cache->working()) return out;
  if (cache::eligibility(request, cache_control.value_or(""), cache_header.value_or("")) !=
      cache::Eligibility::Eligible) {
    count(state, Metrics::CacheResult::Skipped);
    return out;
  }
  const bool stream = request.stream.value_or(false);
  // A stream is keyed as the relay sends it, with usage asked for: clients that ask for
  // it and clients that do not share one entry, and the replay takes the event out.
  bool withhold_usage = false;
  // Holds the client's own options, possibly none, for the restoring step. A client that already
  // asked for usage changes nothing here and gets the event in a replay.
  std::optional<types::StreamOptions> sent_options;
  if (stream) {
    sent_options = request.stream_options;
    if (!request.stream_options) request.stream_options.emplace();
    if (!request.stream_options->include_usage) {
      request.stream_options->include_usage = true;
      withhold_usage = true;
    }
  }
  std::optional<std::string_view> auth;
  if (authorization) auth = *authorization;
  const std::string url = upstream_chat_url(state);
  const cache::Digest key = cache::request_key(request, url, auth);

  // An entry of the other kind, whole body against stream, counts as a miss, because it could not
  // be replayed in the form requested.
  if (auto entry = state.cache->lookup(key); entry && entry->stream == stream) {
    if (stream) request.stream_options = std::move(sent_options);
    count(state, Metrics::CacheResult::Hit);
    QLOG_INFO(kTarget, "Route: {}, Local: false", intent::route_name(intent::Route::Cached));
    out.hit = hit_answer(std::move(entry), withhold_usage);
    return out;
  }
  out.ticket = CacheTicket{.store = state.cache, .key = key, .max_entry_bytes = state.config.cache.max_entry_bytes};
  if (state.embeddings) {
    // Must come before the stream options are restored, so that the similarity context is drawn
    // from the same adjusted request as the exact key. Without a similar key the lookup ends as a
    // plain miss.
    if (auto similar = cache::similar_key(request, url, auth)) {
      // The vector stays empty for now; look_up_similar fills it once the text has been embedded.
      out.ticket->similarity = cache::Similarity{.context = similar->context, .vector = {}};
      out.similar_text = std::move(similar->text);
      out.withhold_usage = withhold_usage;
    }
  }
  if (stream) request.stream_options = std::move(sent_options);
  // A miss that may still be answered by a similar entry is counted once that is known.
  if (!out.similar_text) count(state, Metrics::CacheResult::Miss);
  return out;
}

// For a lookup that returned `similar_text`, whose hit or miss is still uncounted. A failed
// embedding is an ordinary miss: the ticket remains usable for storing under its exact key.
asio::awaitable<std::optional<http::Response>> look_up_similar(const AppState& state, CacheTicket& ticket,
                                                               std::string text, bool withhold_usage) {
  std::optional<std::vector<float>> vector;
  if (state.embeddings && ticket.similarity) vector = co_await fetch_embedding(state, *state.embeddings, std::move(text));
  // An empty vector is neither compared nor put in the ticket.
  if (vector && !vector->empty()) {
    if (auto entry = ticket.store->find_similar(ticket.similarity->context, *vector,
                                                state.config.cache.similarity_threshold)) {
      count(state, Metrics::CacheResult::Hit);
      if (state.metrics) state.metrics->count_similar_hit();
      QLOG_INFO(kTarget, "Route: {}, Local: false", intent::route_name(intent::Route::Cached));
      co_return hit_answer(std::move(entry), withhold_usage);
    }
    // Kept so that the new answer can be stored with this vector, without a second embedding
    // request.
    ticket.similarity->vector = std::move(*vector);
  }
  count(state, Metrics::CacheResult::Miss);
  co_return std::nullopt;
}

// Takes only status 200 and a body no larger than the limit; a body of exactly the limit passes.
// False covers both a refused answer and a failed write.
bool store_answer(const AppState& state, const CacheTicket& ticket, unsigned status,
                  std::string_view content_type, const std::string& body) {
  if (status != 200 || body.size() > ticket.max_entry_bytes) return false;
  const bool stored = ticket.store->put(
      ticket.key, cache::Entry{.content_type = std::string(content_type), .body = body, .stream = false},
      ticket.similarity);
  if (stored) count(state, Metrics::CacheResult::Stored);
  return stored;
}

// Once over the limit, the recorder ignores the rest of the stream, since a partial copy must not
// be stored. With a limit of 10 and 6 bytes held, 4 more fit exactly, while 5 more discard
// everything.
void StreamRecorder::add(std::string_view bytes) {
  if (over_) return;
  if (bytes_.size() + bytes.size() > ticket_.max_entry_bytes) {
    over_ = true;
    // Swapping with a temporary gives the memory back at once; clear() would normally keep the
    // capacity.
    std::string().swap(bytes_);
    return;
  }
  bytes_.append(bytes);
}

// Call once, after the last add: the recorded bytes and the similarity data are moved into the
// store. A stream cut off before its end marker is not kept, so a later hit cannot replay half an
// answer.
void StreamRecorder::finish() {
  if (over_ || !ends_with_done(bytes_)) return;
  const bool stored = ticket_.store->put(
      ticket_.key, cache::Entry{.content_type = "text/event-stream", .body = std::move(bytes_), .stream = true},
      std::move(ticket_.similarity));
  if (stored && metrics_) metrics_->count_cache(Metrics::CacheResult::Stored);
}

// Looks at the last line alone, once trailing line ends are gone: "data: [DONE]\r\n\r\n" and
// "data:[DONE]" both pass. Another event after the marker, or a space behind it, gives false.
bool ends_with_done(std::string_view events) noexcept {
  while (!events.empty() && (events.back() == '\n' || events.back() == '\r')) events.remove_suffix(1);
  const std::size_t line = events.find_last_of('\n');
  std::string_view last = line == std::string_view::npos ? events : events.substr(line + 1);
  if (!last.starts_with("data:")) return false;
  last.remove_prefix(5);
  while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
  return last == "[DONE]";
}

// The length includes the blank line: for "data: a\n\ndata: b\n\n" the first line feed is at 7, so
// the result is 9. With "\r\n" line ends the same event measures 11.
std::size_t first_event_length(std::string_view events) noexcept {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] != '\n') continue;
    // A line feed ends the event when the line after it is empty ("\n\n" or "\n\r\n").
    if (i + 1 < events.size() && events[i + 1] == '\n') return i + 2;
    if (i + 2 < events.size() && events[i + 1] == '\r' && events[i + 2] == '\n') return i + 3;
  }
  // Without a closing blank line, all that is left is one event. The result is thus above zero for
  // any text that is not empty, which is what moves the replay loop forward.
  return events.size();
}

}  // namespace quellmir::server
