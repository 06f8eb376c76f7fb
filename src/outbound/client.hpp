#pragma once
// The outbound HTTP client: requests to the upstream and to the local model, driven
// by one curl multi handle per Client on a strand of the caller's runtime. Bodies can
// be read whole or as a stream of chunks; a stream that is not pulled pauses the
// transfer, so only a small buffer is ever held per request.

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

namespace quellmir::http {

namespace asio = boost::asio;

namespace detail {
class Multi;
class Transfer;
}  // namespace detail

struct ClientSettings {
  /// Limit for the whole request, body included; zero for none.
  std::chrono::milliseconds total_timeout{0};
  /// Limit for establishing a connection (TLS included); zero for the library default.
  std::chrono::milliseconds connect_timeout{0};
  /// Pooled connections idle for longer than this are not reused.
  std::optional<std::chrono::seconds> idle_timeout;
  /// TCP keep-alive probes after this idle time and at this interval.
  std::optional<std::chrono::seconds> tcp_keepalive;
  /// Independent transfer engines, each with its own strand and connection pool;
  /// requests take them in turn. One engine runs on one thread at a time, so a busy
  /// server wants about one per worker thread. The create() that is given one executor
  /// per worker makes one engine for each instead.
  unsigned engines = 1;
};

struct OutboundRequest {
  std::string method = "POST";
  std::string url;
  /// Sent as given, in order; an empty value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Replaces the client's whole-request limit for this request; zero for none.
  std::optional<std::chrono::milliseconds> total_timeout;
};

/// Bytes a streamed response may hold beyond the library's own buffer before the
/// transfer is paused.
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
  asio::awaitable<std::expected<std::string, error::HttpError>> read_all(
      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
  /// The next piece of the body as it arrives; nullopt after the last one. Cancelling
  /// the awaiting coroutine abandons the transfer.
  asio::awaitable<std::expected<std::optional<std::string>, error::HttpError>> next_chunk();
  /// What next_chunk would yield, once the transfer has ended; nullopt while it goes on.
  std::optional<std::expected<std::optional<std::string>, error::HttpError>> try_next_chunk();

  /// Most body bytes held in this response's own buffer at any time (for tests).
  std::size_t peak_buffered() const noexcept;
  /// How often the transfer was paused because the buffer was full (for tests).
  std::size_t pauses() const noexcept;

 private:
  friend class Client;
  ClientResponse(std::shared_ptr<detail::Multi> multi, std::shared_ptr<detail::Transfer> transfer);

  std::shared_ptr<detail::Multi> multi_;
  std::shared_ptr<detail::Transfer> transfer_;
  unsigned status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

/// A handle to one client; copies share its connection pool. Usable from any thread.
class Client {
 public:
  /// A client whose work runs on a strand of `executor`.
  static std::expected<Client, error::HttpError> create(asio::any_io_executor executor,
                                                        ClientSettings settings);
  /// A client with one engine on each of `workers` (one io_context per worker thread).
  /// A request is carried by the engine of the io_context its caller runs on, so a
  /// connection and its outbound transfer never hand work to another thread; callers
  /// from elsewhere take the engines in turn. A client with no executor at all
  /// is refused.
  static std::expected<Client, error::HttpError> create(const std::vector<asio::any_io_executor>& workers,
                                                        ClientSettings settings);

  /// Sends the request; completes when the answer's head has arrived. Cancelling the
  /// awaiting coroutine abandons the transfer.
  asio::awaitable<std::expected<ClientResponse, error::HttpError>> send(OutboundRequest request) const;

  const ClientSettings& settings() const noexcept;

 private:
  struct Engines;
  explicit Client(std::shared_ptr<Engines> engines) : engines_(std::move(engines)) {}
  std::shared_ptr<Engines> engines_;
};

}  // namespace quellmir::http
