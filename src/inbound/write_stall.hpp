#pragma once
// Whether a write that made no progress within its limit still waits on a client that
// reads: a judgement over the kernel's view of the connection, and the call that asks
// the kernel for that view.
//
// A client whose receive buffer is full announces a zero window. The sending kernel
// then probes the window with an exponentially growing gap (up to 120 s), and when the
// client's kernel does not announce the reopened window by itself, the answer's bytes
// move only at those probes: a client reading steadily then shows no progress for longer
// than the write limit. The kernel's own state tells that case apart from a client that
// is gone (probes or bytes unanswered) or has stopped reading (nothing acknowledged for
// longer than the probe gap allows).

#include <chrono>
#include <cstdint>
#include <optional>

namespace quellmir::http::detail {

/// The kernel's view of one connection's sending side (a part of TCP_INFO).
struct TcpSendState {
  /// Established or closed by the client for sending only: it may still read.
  bool open = true;
  /// Bytes the client has acknowledged since the connection opened.
  std::uint64_t bytes_acked = 0;
  /// Segments sent and not yet acknowledged.
  std::uint32_t unacked = 0;
  /// Window probes sent since the client last acknowledged anything.
  std::uint8_t probes = 0;
  /// Time since the last acknowledgement of any kind arrived.
  std::chrono::milliseconds since_last_ack{0};
  /// The receive window the client last announced, in bytes (0 when the kernel does not say).
  std::uint32_t send_window = 0;
};

/// Reads the sending state of socket `fd`; nullopt when the kernel does not give it.
std::optional<TcpSendState> read_send_state(int fd) noexcept;

/// The longest gap the kernel leaves between two probes of a zero window (TCP_RTO_MAX).
inline constexpr std::chrono::milliseconds kWindowProbeCeiling{120'000};

/// Decides a write whose limit `limit` has passed: nullopt closes the connection; a
/// duration is how long to wait before judging again. `stalled_for` is the time since
/// the client last took bytes (a write completed or more bytes were acknowledged);
/// whatever the kernel says, the connection is closed once it reaches `limit + grace`.
/// With `grace` at kWindowProbeCeiling, a client that takes bytes at least once per
/// `limit` is seen to have done so by the next window probe, which comes within `grace`.
std::optional<std::chrono::milliseconds> judge_write_stall(const TcpSendState& state,
                                                           std::chrono::milliseconds limit,
                                                           std::chrono::milliseconds stalled_for,
                                                           std::chrono::milliseconds grace) noexcept;

}  // namespace quellmir::http::detail
