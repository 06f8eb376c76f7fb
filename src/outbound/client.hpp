#pragma once
// The outbound HTTP client: requests to the upstream and to the local model over
// HTTP/1.1 (plain or TLS), each carried by the io_context of the coroutine that sends
// it, on keep-alive connections pooled per worker and origin. Bodies can be read whole
// or pulled piece by piece; nothing is read from the socket until the caller pulls, so
// only a small buffer is ever held per request.

#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "outbound/budget.hpp"
#include "outbound/executors.hpp"

namespace quellmir::http {

namespace asio = boost::asio;

namespace detail {
class Exchange;
}  // namespace detail

struct ClientSettings {
  /// Limit for the whole request, body included; zero for none.
  std::chrono::milliseconds total_timeout{0};
  /// Limit for establishing a connection (TLS included); zero for 300 s.
  std::chrono::milliseconds connect_timeout{0};
  /// Pooled connections idle for longer than this are not reused (118 s when unset).
  std::optional<std::chrono::seconds> idle_timeout;
  /// TCP keep-alive probes after this idle time and at this interval.
  std::optional<std::chrono::seconds> tcp_keepalive;
  /// Connection pools; a request takes the pool of its caller's io_context, several
  /// on one io_context in turn. Used when the client is given one executor; given
  /// several, it makes one pool on each instead.
  unsigned engines = 1;
  /// PEM file of trust anchors added to the system's for https (tests use their own CA).
  std::string extra_ca_file;
  /// Bounds the bytes of answers read whole (read_all) across every request of this
  /// client and of any other client given the same budget; null for no bound.
  std::shared_ptr<AnswerBudget> answer_budget;
};

struct OutboundRequest {
  std::string method = "POST";
  std::string url;
  /// Sent as given, in order; an empty value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Replaces the client's whole-request limit for this request; zero for none.
  std::optional<std::chrono::milliseconds> total_timeout;
  /// Limit on the wait for the answer's head, counted from the call; absent or zero for
  /// none. Past the head only `total_timeout` applies. Running out of it fails with
  /// the time-out class and "no answer within Ns".
  std::optional<std::chrono::milliseconds> head_timeout;
};

/// Most body bytes a response holds that its caller has not pulled.
inline constexpr std::size_t kStreamBufferLimit = 64 * 1024;

/// The standard reason phrase of a status ("Service Unavailable"); empty when the
/// status has none.
std::string_view reason_phrase(unsigned status);

/// A body as text in the charset named by `content_type` (UTF-8 when none is named or
/// the name is unknown; the Latin-1 family reads as windows-1252). Malformed input
/// becomes U+FFFD, so the result is always valid UTF-8.
std::string decode_text(std::string_view body, std::optional<std::string_view> content_type);

/// An answer whose head has arrived. Destroying it abandons the transfer.
class ClientResponse {
 public:
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;
  ~ClientResponse();

  unsigned status() const noexcept { return status_; }
  /// The standard reason phrase of the status.
  std::string_view reason() const noexcept { return reason_phrase(status_); }
  /// "503 Service Unavailable"; the number alone when the status has no phrase.
  std::string status_line() const;
  /// First value of the header `name` (compared case-insensitively).
  std::optional<std::string_view> header(std::string_view name) const;
  /// Every header of the final answer, in arrival order.
  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept {
    return headers_;
  }

  /// Lets the header list go (a long stream need not keep it); headers() is empty after.
  void forget_headers() noexcept { decltype(headers_)().swap(headers_); }

  /// Reads the rest of the body. A body of more than `max_bytes` bytes (announced or
  /// received) is an error, "answer larger than {max_bytes} bytes", and the transfer is
  /// abandoned, its connection closed. Cancelling the awaiting coroutine abandons the
  /// transfer.
  /// With an answer budget, the body's bytes are held in it (an announced length whole
  /// before the first byte is read, else as they come): a read that finds no room waits
  /// for it up to its idle limit (60 s when none is set, never past the whole-request
  /// limit) and then fails with "server busy, answer buffers full". The room stays held
  /// until take_lease() hands it on or the response is destroyed; a failed read gives it
  /// back at once.
  asio::awaitable<std::expected<std::string, error::HttpError>> read_all(
      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
  /// The budget room held for the body read_all returned, to be kept as long as that
  /// body lives.
  BudgetLease take_lease() noexcept;
  /// The next piece of the body as it arrives; nullopt after the last one. Cancelling
  /// the awaiting coroutine abandons the transfer.
  asio::awaitable<std::expected<std::optional<std::string>, error::HttpError>> next_chunk();
  /// Bounds each wait of next_chunk/read_all for more body bytes (zero: none). Time
  /// spent while the caller does not pull does not count. Running out of it fails the
  /// read with the time-out class and "upstream sent nothing for Ns".
  void set_idle_limit(std::chrono::milliseconds limit) noexcept;
  /// Whether the transfer failed because the idle limit ran out.
  bool idle_timed_out() const noexcept;
  /// Ends a read in progress (it fails as cancelled, and the transfer with it); a
  /// no-op when none is. Must run on the executor the reads run on.
  void interrupt() noexcept;
  /// What next_chunk would yield, once the transfer has ended; nullopt while it goes on.
  std::optional<std::expected<std::optional<std::string>, error::HttpError>> try_next_chunk();

  /// Most body bytes held in this response's own buffers at any time (for tests).
  std::size_t peak_buffered() const noexcept;
  /// How often reading stopped with the body unfinished until the caller pulled again
  /// (for tests).
  std::size_t pauses() const noexcept;

 private:
  friend class Client;
  explicit ClientResponse(std::shared_ptr<detail::Exchange> exchange);

  std::shared_ptr<detail::Exchange> exchange_;
  unsigned status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

/// A handle to one client; copies share its connection pools. Usable from any thread.
/// A request (send() and the reads of its answer) must run on an executor that never
/// runs two of its handlers at once, a strand or an io_context run by one thread, as
/// the server's connections do: its time limits act from a handler of their own.
class Client {
 public:
  /// A client with `settings.engines` pools on a single executor's io_context, or with
  /// one pool on each of several (one io_context per worker thread). A request uses the
  /// pool of the io_context its caller runs on, so a connection and its outbound
  /// exchange never hand work to another thread; callers from elsewhere take the pools
  /// in turn.
  static std::expected<Client, error::HttpError> create(const Executors& executors, ClientSettings settings);

  /// Sends the request; completes when the answer's head has arrived. Cancelling the
  /// awaiting coroutine abandons the exchange and closes its connection.
  asio::awaitable<std::expected<ClientResponse, error::HttpError>> send(OutboundRequest request) const;

  const ClientSettings& settings() const noexcept;

 private:
  struct Shared;
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace quellmir::http
