#pragma once
// Pieces shared by the HTTP/1.1 and HTTP/2 connection code; internal to src/http.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "inbound/server.hpp"

namespace quellmir::http::detail {

using tcp = asio::ip::tcp;

inline constexpr std::string_view kLogTarget = "quellmir::http";

/// Closes a connection's socket once an armed deadline has passed, which ends whatever
/// the connection was waiting for on it. Every method is called on the connection's
/// strand. It watches from construction to destruction with a plain timer wait rather
/// than a coroutine raced against the connection's: a race keeps a few KiB of frames
/// per connection, which thousands of open streams add up.
class Watchdog {
 public:
  Watchdog(tcp::socket& socket, std::chrono::milliseconds idle_period);
  /// A wait still pending ends without touching the socket.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  /// Sets the deadline `limit` from now.
  void arm(std::chrono::milliseconds limit);
  /// Sets the deadline `limit` from now for a write under way. When it passes, the kernel's
  /// view of the connection decides (judge_write_stall): a client that still takes bytes
  /// or answers the window probes gets more time, up to `grace` beyond `limit` without
  /// taking a byte. Called again at each write's progress.
  void arm_write(std::chrono::milliseconds limit, std::chrono::milliseconds grace);
  /// Lifts the deadline (while a handler or a body producer has the turn).
  void disarm() noexcept;

 private:
  struct State;
  static void wait(const std::shared_ptr<State>& state);
  /// When a write's deadline has passed: the time until the next look, or nullopt to close.
  static std::optional<std::chrono::milliseconds> extend_write(State& s,
                                                               std::chrono::steady_clock::time_point now);
  std::shared_ptr<State> state_;
};

/// Runs `handler` on `req`. An exception that escapes it becomes a 500 answer and an
/// ERROR line, unless the call was cancelled because the connection is gone. With
/// `id_header` not empty, the answer carries the request's id in it. `handler` must
/// outlive the call.
asio::awaitable<Response> call_handler(const Handler& handler, Request req, std::string_view id_header);

/// The authority of an absolute-form target ("http://host:1/x" -> "host:1"); nullopt for
/// any other form.
std::optional<std::string_view> absolute_authority(std::string_view target);

/// Splits the query off a request target; an absolute-form target yields its path.
std::string path_of(std::string_view target);
/// path_of as a view into `target` (or a static "/").
std::string_view path_view_of(std::string_view target) noexcept;

/// Whether a handler's header field may go on the wire: a token name, a value without
/// CR, LF or NUL, and not one of the fields the server writes itself.
bool is_sendable_header(std::string_view name, std::string_view value) noexcept;

/// Whether an answer with this status carries no body (1xx, 204, 304).
constexpr bool status_has_no_body(unsigned status) noexcept {
  return status < 200 || status == 204 || status == 304;
}

/// What a connection's protocol code wants done when the drain begins; called on the
/// connection's strand.
struct ConnectionHooks {
  std::function<void()> on_drain;
};

/// Serves one connection that opened with the HTTP/2 preface. `received` holds the bytes
/// read so far (the preface and whatever followed it).
asio::awaitable<void> run_h2(tcp::socket& socket, std::string received,
                             std::shared_ptr<const Handler> handler, const ServeOptions& options,
                             Watchdog& watchdog, ConnectionHooks& hooks);

}  // namespace quellmir::http::detail
