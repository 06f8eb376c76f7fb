#include "inbound/write_stall.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/tcp.h>

#include <algorithm>
#include <cstddef>

namespace quellmir::http::detail {

namespace {

// Values of the kernel's tcpi_state (include/net/tcp_states.h, not exported to user space).
constexpr std::uint8_t kEstablished = 1;
constexpr std::uint8_t kCloseWait = 8;
// How soon a probe that is not answered yet is looked at again: an answer takes one
// round trip, so a live client's answer is in by then.
constexpr std::chrono::milliseconds kProbeAnswerWait{1000};

}  // namespace

std::optional<TcpSendState> read_send_state(int fd) noexcept {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  const auto has = [&](std::size_t end) { return static_cast<std::size_t>(length) >= end; };
  // bytes_acked came with Linux 4.1; older kernels give too little to judge by.
  if (!has(offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)) return std::nullopt;
  TcpSendState state;
  state.open = info.tcpi_state == kEstablished || info.tcpi_state == kCloseWait;
  state.bytes_acked = info.tcpi_bytes_acked;
  state.unacked = info.tcpi_unacked;
  state.probes = info.tcpi_probes;
  state.since_last_ack = std::chrono::milliseconds(info.tcpi_last_ack_recv);
  if (has(offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)) state.send_window = info.tcpi_snd_wnd;
  return state;
}

std::optional<std::chrono::milliseconds> judge_write_stall(const TcpSendState& state,
                                                           std::chrono::milliseconds limit,
                                                           std::chrono::milliseconds stalled_for,
                                                           std::chrono::milliseconds grace) noexcept {
  using std::chrono::milliseconds;
  if (!state.open) return std::nullopt;
  // The hard bound: a client that stopped reading answers every probe for ever.
  const milliseconds left = limit + grace - stalled_for;
  if (left <= milliseconds::zero()) return std::nullopt;
  if (state.unacked > 0) {
    // Bytes in flight: the client is there while it acknowledges them; a silent one is
    // gone (the kernel is retransmitting into the void).
    if (state.since_last_ack >= limit) return std::nullopt;
    return std::min(limit, left);
  }
  // Nothing in flight while the write waits: the bytes wait for the client's window.
  if (state.probes == 0) return std::min(limit, left);  // every probe answered
  if (state.probes == 1) return std::min({kProbeAnswerWait, limit, left});
  return std::nullopt;  // two probes in a row unanswered: the client is gone
}

}  // namespace quellmir::http::detail
