/*
 * Counts what the server does and writes the figures as Prometheus text. Request paths add to
 * relaxed atomic counters and histograms, picked by small fixed indexes, and Metrics::render later
 * reads them one by one, together with figures its caller passes in. with_metrics wraps a handler
 * so that its answers are counted by path and status class, and a streamed body is wrapped again
 * to track how long it stays open. Slots and label names are tied by position alone, so an array
 * of names and the code that picks the slot must change together.
 */
#include "server/metrics.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include <fmt/format.h>

namespace quellmir::server {

namespace asio = boost::asio;

namespace {

// Positions matter: path_index returns them, expects the `/v1/responses` entry at 6 and uses the
// last entry for whatever it does not know.
constexpr std::array<std::string_view, 8> kPathNames = {
    "/v1/chat/completions", "/v1/models", "/health", "/stats", "/metrics", "/v1/embeddings",
    "/v1/responses", "other"};
constexpr std::array<std::string_view, 5> kClassNames = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// Labels heads_ by position, while observe_head picks the slot by the numeric value of Target, so
// the names must follow the order of the enumerators.
constexpr std::array<std::string_view, 2> kTargetNames = {"upstream", "local_model"};

// Waits on remote APIs: from milliseconds to the default two-minute limit.
constexpr std::array<double, Histogram::kBuckets> kHeadBounds = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
// The keyword classifier takes microseconds, the local model up to its time limit.
constexpr std::array<double, Histogram::kBuckets> kClassificationBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.1, 0.25, 1, 2.5, 10, 30};

// Maps a path to one of a fixed set of slots, so unknown paths share `other` and cannot add new
// series. `/v1/responses/abc` gives 6, but `/v1/responsesx` gives 7.
std::size_t path_index(std::string_view path) noexcept {
  if (path == "/v1/responses" || path.starts_with("/v1/responses/")) return 6;
  // Stops before the last two names: 6 was matched with its subpaths above, and 7 is the
  // catch-all, not a path to compare with.
  for (std::size_t i = 0; i + 2 < kPathNames.size(); ++i) {
    if (path == kPathNames[i]) return i;
  }
  return kPathNames.size() - 1;
}

// A verdict the model gave earlier (a cache hit) counts as the model's.
constexpr std::array<std::string_view, 4> kOutcomeNames = {"model", "fallback", "budget", "busy"};

// The result indexes both classified_ and kOutcomeNames, so a new outcome needs a place in both.
std::size_t outcome_index(pipeline::VerdictSource source) noexcept {
  switch (source) {
    case pipeline::VerdictSource::Model:
    case pipeline::VerdictSource::Cache:
      return 0;
    case pipeline::VerdictSource::Fallback:
      return 1;
    case pipeline::VerdictSource::Budget:
      return 2;
    case pipeline::VerdictSource::Busy:
      return 3;
  }
  // Reached only by a value outside the listed enumerators, which is then counted as a fallback.
  return 1;
}

std::size_t class_index(unsigned status) noexcept {
  if (status < 100 || status > 599) return 4;  // sent as 500
  // 404 / 100 - 1 is 3, the place of `4xx` in kClassNames.
  return status / 100 - 1;
}

// Relaxed order is enough because no other data is published through a counter: additions are not
// lost, but a reader may see two counters at slightly different moments.
void add_one(std::atomic<std::uint64_t>& counter) noexcept {
  counter.fetch_add(1, std::memory_order_relaxed);
}

// The text format wants these two lines once per metric name, ahead of its samples. Metrics with
// several label values therefore call this once and then write their samples in a loop.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void counter(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
  header(out, name, "counter", help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

void gauge(std::string& out, std::string_view name, std::string_view help, std::int64_t value) {
  header(out, name, "gauge", help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

// Resident memory in bytes from /proc/self/statm (its second field is in pages).
std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  // An unreadable or unexpected file gives 0 rather than an error. Otherwise pages become bytes:
  // 2500 pages of 4096 bytes are 10240000.
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t open_descriptors() {
  std::uint64_t n = 0;
  std::error_code ec;
  // The error_code overloads keep a failure from throwing. If the directory cannot be opened the
  // loop does not run and the result is 0; a failure midway ends the count there.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  // The iterator's own descriptor is among those listed.
  return n > 0 ? n - 1 : 0;
}

// Ties the open-streams gauge to the lifetime of a body stream: up on construction, down on
// destruction. The gauge thus falls whether the stream was read to its end or dropped halfway.
// Pieces pass through unchanged.
class CountedStream final : public http::BodyStream {
 public:
  CountedStream(std::unique_ptr<http::BodyStream> inner, std::shared_ptr<Metrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {
    metrics_->stream_opened();
  }
  ~CountedStream() override { metrics_->stream_closed(); }
  // A copy would run the destructor's decrement a second time for one increment.
  CountedStream(const CountedStream&) = delete;
  CountedStream& operator=(const CountedStream&) = delete;

  asio::awaitable<Piece> next() override { return inner_->next(); }
  std::optional<Piece> try_next() override { return inner_->try_next(); }

 private:
  std::unique_ptr<http::BodyStream> inner_;
  // Shared ownership keeps the Metrics alive for the destructor, even if the stream outlives the
  // handler that made it.
  std::shared_ptr<Metrics> metrics_;
};

// The parameters are taken by value so that they live in the coroutine frame; references could
// dangle once the call is suspended.
asio::awaitable<http::Response> counted(std::shared_ptr<const http::Handler> inner,
                                        std::shared_ptr<Metrics> metrics, http::Request req) {
  // Copied before the request is moved into the handler, since the path is needed again when the
  // answer is there.
  const std::string path = req.path;
  http::Response res = co_await (*inner)(std::move(req));
  metrics->count_answer(path, res.status, res.stream != nullptr);
  // Done after counting, which looks at whether a stream is present. An answer with a plain body
  // stays as it is and does not touch the gauge.
  if (res.stream) res.stream = std::make_unique<CountedStream>(std::move(res.stream), metrics);
  co_return res;
}

}  // namespace

void Histogram::observe(std::chrono::steady_clock::duration elapsed) noexcept {
  const double secs = std::chrono::duration<double>(elapsed).count();
  // Finds the first bound that is not below the time, so a value equal to a bound falls in that
  // bucket, as `le` demands. With the head bounds, 0.03 s passes 0.005, 0.01 and 0.025 and lands
  // in slot 3 (0.05). Above the last bound i ends at kBuckets, the slot for +Inf.
  std::size_t i = 0;
  while (i < kBuckets && secs > bounds_[i]) ++i;
  add_one(counts_[i]);
  // The sum is kept in whole nanoseconds, so adding many short times loses nothing to
  // floating-point rounding. A negative time adds 0 instead of wrapping to a huge unsigned value.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  sum_ns_.fetch_add(ns > 0 ? static_cast<std::uint64_t>(ns) : 0, std::memory_order_relaxed);
}

// `labels` is either empty or ends with a comma, such as `target="upstream",`, so that `le` can
// follow it directly.
void Histogram::render(std::string& out, std::string_view name, std::string_view labels) const {
  // Read bucket by bucket while others may count: each cumulative figure is a sum of
  // values read once, so the series never decreases; the count is the last bucket's.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    // Slots hold separate counts and are summed only here: slots of 2, 0 and 3 are written as 2, 2
    // and 5.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"{}\"}} {}\n", name, labels, bounds_[i], cumulative);
  }
  cumulative += counts_[kBuckets].load(std::memory_order_relaxed);
  fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"+Inf\"}} {}\n", name, labels, cumulative);
  // The sum and count lines carry no `le`, so the trailing comma is cut off: `target="upstream",`
  // becomes `{target="upstream"}`. With no labels the braces are left out too.
  const std::string_view bare = labels.empty() ? std::string_view() : labels.substr(0, labels.size() - 1);
  const std::string braces = bare.empty() ? std::string() : "{" + std::string(bare) + "}";
  // Read apart from the buckets, so while others are counting it can include a time that the
  // buckets above do not yet show, or lack one they do.
  fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n", name, braces,
                 static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9);
  fmt::format_to(std::back_inserter(out), "{}_count{} {}\n", name, braces, cumulative);
}

Metrics::Metrics() noexcept
    : heads_{Histogram(kHeadBounds), Histogram(kHeadBounds)}, classification_(kClassificationBounds) {}

void Metrics::count_answer(std::string_view path, unsigned status, bool stream) noexcept {
  const std::size_t p = path_index(path);
  const std::size_t c = class_index(status);
  add_one(answers_[p][c]);
  // Streamed answers are counted in both tables, so streams_ is a part of answers_ and the two
  // must not be added up.
  if (stream) add_one(streams_[p][c]);
}

void Metrics::observe_head(Target target, std::chrono::steady_clock::duration elapsed) noexcept {
  heads_[static_cast<std::size_t>(target)].observe(elapsed);
}

// Records three separate things for one request: who gave the verdict, how the cache lookup went,
// and the time taken. A cache hit raises the `model` outcome as well as the hit counter.
void Metrics::count_classification(pipeline::VerdictSource source, pipeline::CacheLookup lookup,
                                   std::chrono::steady_clock::duration elapsed) noexcept {
  add_one(classified_[outcome_index(source)]);
  switch (lookup) {
    // No lookup took place, so hits and misses together can be fewer than the classifications.
    case pipeline::CacheLookup::None:
      break;
    case pipeline::CacheLookup::Hit:
      add_one(verdict_cache_[0]);
      break;
    case pipeline::CacheLookup::Miss:
      add_one(verdict_cache_[1]);
      break;
  }
  classification_.observe(elapsed);
}

// The slot numbers are the positions in kCacheNames in render, so both lists must keep the same
// order.
void Metrics::count_cache(CacheResult result) noexcept {
  std::size_t i = 0;
  switch (result) {
    case CacheResult::Hit: i = 0; break;
    case CacheResult::Miss: i = 1; break;
    case CacheResult::Stored: i = 2; break;
    case CacheResult::Skipped: i = 3; break;
  }
  add_one(cache_[i]);
}

void Metrics::count_images(const pipeline::ImageSummary& images) noexcept {
  // A request without images leaves the byte totals alone too.
  if (images.images() == 0) return;
  // Same order as kImageOutcomes in render, which labels these slots by position.
  const std::array<std::uint64_t, 5> counts{images.kept, images.dropped, images.resized, images.to_text,
                                            images.failed};
  for (std::size_t i = 0; i < counts.size(); ++i) images_[i].fetch_add(counts[i], std::memory_order_relaxed);
  image_bytes_[0].fetch_add(images.bytes_in, std::memory_order_relaxed);
  image_bytes_[1].fetch_add(images.bytes_out, std::memory_order_relaxed);
}

// Makes text fit for a quoted label value: `a"b` becomes `a\"b`. Without it a quote or line break
// in a model name would end the value early and spoil the rest of the page. Bytes from 0x80 up
// pass unchanged, so UTF-8 names survive; the casts to unsigned char keep such bytes from looking
// like control characters where char is signed.
std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
      // The text format knows no other escape: a control character would end or garble
      // the line a scraper reads, so it is written as a visible \xNN.
      fmt::format_to(std::back_inserter(out), "\\\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Builds the whole page in one string. The atomics are loaded one at a time without a lock, so
// figures from different metrics may be a few requests apart.
std::string Metrics::render(const ProxyStats& stats, std::uint64_t processed, std::size_t connections,
                            const pipeline::ClassifierCounters& classifier) const {
  std::string out;
  // Only an estimate to save reallocations; with 3 models it reserves 8192 + 1536 = 9728 bytes,
  // and the string still grows if that is too little.
  out.reserve(8192 + stats.per_model.size() * 512);
  auto table = [&](const Table& t, std::string_view name, std::string_view help) {
    header(out, name, "counter", help);
    for (std::size_t p = 0; p < kPaths; ++p) {
      for (std::size_t c = 0; c < kClasses; ++c) {
        const auto v = t[p][c].load(std::memory_order_relaxed);
        // Combinations not yet counted are left out, so a series appears with its first answer.
        // The outcome counters further down are written even at 0.
        if (v == 0) continue;
        fmt::format_to(std::back_inserter(out), "{}{{path=\"{}\",code=\"{}\"}} {}\n", name, kPathNames[p],
                       kClassNames[c], v);
      }
    }
  };
  table(answers_, "quellmir_http_requests_total", "Answers sent, by path and status class.");
  table(streams_, "quellmir_http_streams_total", "Streamed answers begun, by path and status class.");

  counter(out, "quellmir_requests_processed_total", "Chat-completion requests taken in.", processed);
  counter(out, "quellmir_local_requests_total", "Requests answered by the proxy itself.", stats.local_requests);
  counter(out, "quellmir_local_input_tokens_estimated_total", "Estimated input tokens of requests answered by the proxy.",
          stats.local_input_tokens_estimated);
  counter(out, "quellmir_remote_requests_total", "Non-streamed answers of the remote API.", stats.remote_requests);
  counter(out, "quellmir_remote_input_tokens_total", "Input tokens of non-streamed remote answers.",
          stats.remote_input_tokens);
  counter(out, "quellmir_remote_output_tokens_total", "Output tokens of non-streamed remote answers.",
          stats.remote_output_tokens);
  counter(out, "quellmir_bypass_requests_total", "Requests passed to the remote API unprocessed.",
          stats.bypass_requests);
  counter(out, "quellmir_remote_stream_requests_total", "Streams relayed from the remote API.",
          stats.remote_stream_requests);
  counter(out, "quellmir_remote_stream_input_tokens_total", "Input tokens of remote streams.",
          stats.remote_stream_input_tokens);
  counter(out, "quellmir_remote_stream_output_tokens_total", "Output tokens of remote streams.",
          stats.remote_stream_output_tokens);
  counter(out, "quellmir_stream_mid_errors_total", "Streams that broke off after their head.", stats.stream_mid_errors);
  counter(out, "quellmir_llm_requests_total", "Non-streamed answers of the local model.", stats.llm_requests);
  counter(out, "quellmir_llm_input_tokens_total", "Input tokens of non-streamed local model answers.",
          stats.llm_input_tokens);
  counter(out, "quellmir_llm_output_tokens_total", "Output tokens of non-streamed local model answers.",
          stats.llm_output_tokens);
  counter(out, "quellmir_llm_stream_requests_total", "Streams relayed from the local model.",
          stats.llm_stream_requests);
  counter(out, "quellmir_llm_stream_input_tokens_total", "Input tokens of local model streams.",
          stats.llm_stream_input_tokens);
  counter(out, "quellmir_llm_stream_output_tokens_total", "Output tokens of local model streams.",
          stats.llm_stream_output_tokens);

  // Pairs a metric name with the ModelStats field it reports, so one loop can write all of them; a
  // further per-model figure needs an entry here and the array size raised.
  struct PerModel {
    std::string_view name;
    std::string_view help;
    std::uint64_t ModelStats::*member;
  };
  constexpr std::array<PerModel, 4> kPerModel{{
      {"quellmir_model_requests_total", "Non-streamed answers, by model.", &ModelStats::requests},
      {"quellmir_model_input_tokens_total", "Input tokens, by model.", &ModelStats::input_tokens},
      {"quellmir_model_output_tokens_total", "Output tokens, by model.", &ModelStats::output_tokens},
      {"quellmir_model_stream_requests_total", "Streams, by model.", &ModelStats::stream_requests},
  }};
  // Metrics outside, models inside: the samples of one metric have to stand together under their
  // header, which looping over models first would break up.
  for (const auto& m : kPerModel) {
    header(out, m.name, "counter", m.help);
    for (const auto& [model, s] : stats.per_model) {
      fmt::format_to(std::back_inserter(out), "{}{{model=\"{}\"}} {}\n", m.name, escape_label(model), s.*m.member);
    }
  }

  header(out, "quellmir_upstream_head_seconds", "histogram", "Time from sending a request to its answer's head, by target.");
  for (std::size_t t = 0; t < heads_.size(); ++t) {
    // Both targets share the one header above and differ in their label; the comma at its end is
    // what Histogram::render expects.
    heads_[t].render(out, "quellmir_upstream_head_seconds", fmt::format("target=\"{}\",", kTargetNames[t]));
  }
  header(out, "quellmir_classifications_total", "counter", "Requests classified, by the local model or the keyword fallback.");
  for (std::size_t i = 0; i < kOutcomeNames.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "quellmir_classifications_total{{outcome=\"{}\"}} {}\n", kOutcomeNames[i],
                   classified_[i].load(std::memory_order_relaxed));
  }
  header(out, "quellmir_classification_cache_total", "counter", "Verdict cache lookups, by result.");
  // Slot 0 holds the hits and slot 1 the misses, as count_classification fills them.
  fmt::format_to(std::back_inserter(out), "quellmir_classification_cache_total{{result=\"hit\"}} {}\n",
                 verdict_cache_[0].load(std::memory_order_relaxed));
  fmt::format_to(std::back_inserter(out), "quellmir_classification_cache_total{{result=\"miss\"}} {}\n",
                 verdict_cache_[1].load(std::memory_order_relaxed));
  header(out, "quellmir_classification_background_total", "counter",
         "Local model calls that went on after their request stopped waiting, by how they ended.");
  fmt::format_to(std::back_inserter(out), "quellmir_classification_background_total{{result=\"cached\"}} {}\n",
                 classifier.background_cached);
  fmt::format_to(std::back_inserter(out), "quellmir_classification_background_total{{result=\"failed\"}} {}\n",
                 classifier.background_failed);
  gauge(out, "quellmir_local_model_calls_in_flight", "Classification calls to the local model in flight.",
        static_cast<std::int64_t>(classifier.in_flight));
  header(out, "quellmir_classification_seconds", "histogram", "Time to classify a request, the local model's attempt included.");
  // Empty labels, so the buckets carry `le` alone and the sum and count have no braces.
  classification_.render(out, "quellmir_classification_seconds", "");
  header(out, "quellmir_images_total", "counter", "Images of requests sent upstream, by what the image stage did.");
  constexpr std::array<std::string_view, 5> kImageOutcomes{"kept", "dropped", "resized", "to_text", "failed"};
  for (std::size_t i = 0; i < kImageOutcomes.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "quellmir_images_total{{outcome=\"{}\"}} {}\n", kImageOutcomes[i],
                   images_[i].load(std::memory_order_relaxed));
  }
  header(out, "quellmir_image_bytes_total", "counter", "Bytes of data: images received and sent upstream.");
  // Slot 0 holds bytes_in and slot 1 bytes_out, as added in count_images.
  fmt::format_to(std::back_inserter(out), "quellmir_image_bytes_total{{stage=\"in\"}} {}\n",
                 image_bytes_[0].load(std::memory_order_relaxed));
  fmt::format_to(std::back_inserter(out), "quellmir_image_bytes_total{{stage=\"out\"}} {}\n",
                 image_bytes_[1].load(std::memory_order_relaxed));

  header(out, "quellmir_cache_total", "counter", "Chat-completion requests by what the answer cache did with them.");
  constexpr std::array<std::string_view, 4> kCacheNames = {"hit", "miss", "stored", "skipped"};
  for (std::size_t i = 0; i < kCacheNames.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "quellmir_cache_total{{result=\"{}\"}} {}\n", kCacheNames[i],
                   cache_[i].load(std::memory_order_relaxed));
  }
  header(out, "quellmir_cache_similar_hits_total", "counter",
         "Cache hits answered from an entry with a similar latest user message.");
  fmt::format_to(std::back_inserter(out), "quellmir_cache_similar_hits_total {}\n",
                 similar_hits_.load(std::memory_order_relaxed));
  // Without a store the two gauges are missing from the page instead of reading 0. With one, their
  // values are asked for at the time of rendering.
  if (cache_store_) {
    gauge(out, "quellmir_cache_entries", "Answers in the cache's store.",
          static_cast<std::int64_t>(cache_store_->entries()));
    gauge(out, "quellmir_cache_bytes", "Body bytes of the answers in the cache's store.",
          static_cast<std::int64_t>(cache_store_->bytes()));
  }
  gauge(out, "quellmir_open_connections", "Client connections open.", static_cast<std::int64_t>(connections));
  // Raised and lowered by CountedStream, so it follows stream objects that still exist, not
  // streams begun.
  gauge(out, "quellmir_open_streams", "Streamed answers being sent.",
        open_streams_.load(std::memory_order_relaxed));
  // This and the descriptor count are read from /proc anew for each page, and show 0 where it
  // cannot be read.
  gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", static_cast<std::int64_t>(resident_bytes()));
  gauge(out, "process_open_fds", "Open file descriptors.", static_cast<std::int64_t>(open_descriptors()));
  return out;
}

http::Handler with_metrics(http::Handler inner, std::shared_ptr<Metrics> metrics) {
  // Shared because a request's coroutine may still be suspended in the handler after the returned
  // function object is gone; each call hands `counted` its own reference to the handler and the
  // metrics.
  auto shared = std::make_shared<const http::Handler>(std::move(inner));
  return [shared, metrics = std::move(metrics)](http::Request req) { return counted(shared, metrics, std::move(req)); };
}

}  // namespace quellmir::server
