#pragma once
// The answer cache as the chat paths see it: the lookup before a request goes anywhere,
// the answer made from a stored entry, and the stores of whole answers and streams.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "cache/key.hpp"
#include "cache/store.hpp"
#include "config/config.hpp"
#include "inbound/server.hpp"
#include "types/chat.hpp"

namespace quellmir::server {

struct AppState;
class Metrics;

/// Opens the store of `settings` when the cache is on; null (after one WARN line saying
/// why, when it could not be opened) otherwise.
std::shared_ptr<cache::Store> open_answer_cache(const config::CacheConfig& settings);

/// Where an eligible miss's answer is to be stored.
struct CacheTicket {
  std::shared_ptr<cache::Store> store;
  cache::Digest key{};
  std::uint64_t max_entry_bytes = 0;
  /// What the entry is compared by; its vector stays empty when no embedding was had
  /// (then the entry is found by its exact key only).
  std::optional<cache::Similarity> similarity;
};

/// The outcome of a lookup: the answer of a hit, or for a miss the ticket to store its
/// answer under; neither for a request the cache does not serve. `similar_text` is set
/// when the exact key missed and similar entries are to be looked for (look_up_similar)
/// before the miss is final.
struct CacheLookup {
  std::optional<http::Response> hit;
  std::optional<CacheTicket> ticket;
  std::optional<std::string> similar_text;
  /// The stream's usage event is to be left out of a replay (the client did not ask).
  bool withhold_usage = false;
};

/// Looks up a request bound for the upstream with the client's `cache-control` and
/// `x-quellmir-cache` values. `request` is left as it came.
CacheLookup look_up_answer(const AppState& state, types::ChatCompletionRequest& request,
                           const std::optional<std::string>& authorization,
                           std::optional<std::string_view> cache_control,
                           std::optional<std::string_view> cache_header);

/// Fetches the embedding of `text` (the latest user message of the request `ticket` is
/// for) from `cache.embeddings-endpoint` within `cache.embeddings-timeout-ms`, and answers
/// from the most similar entry of the same conversation when it is similar enough. Any
/// failure of the embedding request makes a miss. The vector goes into the ticket, so
/// that the answer is stored with it.
boost::asio::awaitable<std::optional<http::Response>> look_up_similar(const AppState& state, CacheTicket& ticket,
                                                                      std::string text, bool withhold_usage);

/// Stores a whole answer when it may be kept (status 200, within the entry limit);
/// true when it was queued for storing.
bool store_answer(const AppState& state, const CacheTicket& ticket, unsigned status,
                  std::string_view content_type, const std::string& body);

/// Gathers a stream's bytes as they pass and stores them when the stream ends with
/// `data: [DONE]`. A stream that grows past the entry limit, breaks off or is left by
/// its client is not stored.
class StreamRecorder {
 public:
  StreamRecorder(CacheTicket ticket, std::shared_ptr<Metrics> metrics)
      : ticket_(std::move(ticket)), metrics_(std::move(metrics)) {}
  /// One piece of the upstream's bytes, before anything is taken out of them.
  void add(std::string_view bytes);
  /// The stream ended normally: store what was gathered if it is a whole stream.
  void finish();

 private:
  CacheTicket ticket_;
  std::shared_ptr<Metrics> metrics_;
  std::string bytes_;
  bool over_ = false;
};

/// True when `events` ends with the `data: [DONE]` event (trailing line ends allowed).
bool ends_with_done(std::string_view events) noexcept;

/// The length of the first event of `events` (through its blank line), or all of it when
/// no blank line ends one.
std::size_t first_event_length(std::string_view events) noexcept;

}  // namespace quellmir::server
