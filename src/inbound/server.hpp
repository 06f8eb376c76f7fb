#pragma once
// The inbound side of the transport: the request and response shapes handlers work
// with, and the listener that serves HTTP/1.1 and cleartext HTTP/2 on an acceptor.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error/error.hpp"
#include "inbound/drain.hpp"

namespace quellmir::http {

namespace asio = boost::asio;

/// Largest request body handed to a handler on most paths; a longer one is refused before
/// it is buffered. ServeOptions can allow larger bodies on chosen paths.
inline constexpr std::size_t kMaxRequestBody = 2'097'152;
/// Spare capacity after a request body of declared length, so that a JSON reader that
/// wants padding after the text can parse it where it lies.
inline constexpr std::size_t kBodySpare = 64;

/// One request as a handler sees it, whichever protocol carried it.
struct Request {
  std::string method;
  /// Path and query exactly as received.
  std::string target;
  /// The target without its query.
  std::string path;
  /// Header fields in arrival order, names lower-cased.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Set when the body exceeded its path's limit (ServeOptions::body_limit); `body` is
  /// then empty and the connection (HTTP/1.1) or stream (HTTP/2) ends after the answer.
  bool body_too_large = false;
  /// This server's id for the request (log::new_request_id), made when it arrives. The
  /// handler's coroutines run with it as the thread's current id (log::RequestScope).
  std::uint64_t id = 0;

  /// Returns the value of the first header named `lower_name`.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

/// A response body produced piece by piece. The server pulls the next piece only when
/// it can send more, and destroys the stream (cancelling a pending `next`) when the
/// client goes away.
class BodyStream {
 public:
  using Piece = std::expected<std::optional<std::string>, error::HttpError>;
  virtual ~BodyStream() = default;
  /// Yields the next chunk; nullopt at the end; an error aborts the response.
  virtual asio::awaitable<Piece> next() = 0;
  /// What next() would yield, when it is at hand without waiting; nullopt otherwise.
  virtual std::optional<Piece> try_next() { return std::nullopt; }
};

struct Response {
  unsigned status = 200;
  /// Header fields to send; `content-length` and `transfer-encoding` are the server's.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// When set, `body` is ignored and the body is streamed without a declared length.
  std::unique_ptr<BodyStream> stream;
  /// Kept as long as `body` is: released once the body has been sent or dropped (what
  /// the body holds in a memory budget, say).
  std::shared_ptr<const void> hold;
};

/// Answers one request. Runs on the connection's strand; an exception that escapes it
/// becomes a 500 answer.
using Handler = std::function<asio::awaitable<Response>(Request)>;

/// Time limits of one connection.
struct ServeOptions {
  /// From the end of the previous answer (or the accept) to the end of the next
  /// request head; an idle keep-alive connection is closed after it.
  std::chrono::milliseconds header_timeout{60'000};
  /// Longest wait for more of a request body, or for the client to take more of an answer.
  std::chrono::milliseconds io_timeout{60'000};
  /// How much longer than `io_timeout` a write may wait on a client that the kernel shows
  /// as alive behind a zero window (it answers the window probes): the longest gap the
  /// kernel leaves between two probes, so that a client reading its full buffer is not cut
  /// while one that has stopped reading still is.
  std::chrono::milliseconds write_stall_grace{120'000};
  /// Most client connections open at once; a connection beyond it is accepted and
  /// closed at once (one WARN line per second at most says so).
  std::size_t max_connections = 4096;
  /// Sets TCP_NODELAY on accepted sockets. Off: accepted sockets keep the system's
  /// defaults, so small pieces of a streamed answer may wait for the client's ACK.
  bool tcp_no_delay = false;
  /// Executors (one io_context per worker thread) that accepted connections are spread
  /// over in turn, each connection on a strand of one of them. Empty: connections run
  /// on the acceptor's io_context.
  std::vector<asio::any_io_executor> connection_executors;
  /// When not empty, every answer a handler gives carries the request's id (16 hex
  /// digits) in a header of this name.
  std::string request_id_header;
  /// When set, serving ends through it: the listener closes when it begins (and
  /// serve() returns success), later requests are answered with `connection: close`
  /// (HTTP/1.1) or after a GOAWAY (HTTP/2), and connections close when it says so.
  std::shared_ptr<Drain> drain;
  /// Paths (without the query, compared exactly) whose request bodies may be up to
  /// `large_body_bytes` instead of kMaxRequestBody: those whose requests carry images.
  std::vector<std::string> large_body_paths;
  std::size_t large_body_bytes = kMaxRequestBody;

  /// The largest body a request for `path` may have.
  std::size_t body_limit(std::string_view path) const noexcept;
};

/// Accepts connections on `acceptor` and serves each on its own strand until the
/// acceptor itself fails (that failure is returned) or the drain of `options` begins. Failed accepts of
/// single connections are logged and accepting goes on. Run it on a strand of its own.
asio::awaitable<std::expected<void, error::IoError>> serve(asio::ip::tcp::acceptor acceptor,
                                                           Handler handler,
                                                           ServeOptions options = {});

/// Runs `ioc` until it is stopped or out of work. An exception that escapes a handler
/// (which would otherwise end the process) is logged as an ERROR and running goes on.
void run_worker(asio::io_context& ioc);

}  // namespace quellmir::http
