// The judgement on a write that made no progress within its limit, over the kernel's
// view of the connection, and that view read from a real loopback connection.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "inbound/write_stall.hpp"
#include "support/case_name.hpp"

namespace quellmir::http::detail {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct StallCase {
  const char* name;
  TcpSendState state;
  milliseconds stalled_for;
  milliseconds grace;
  std::optional<milliseconds> expected;  // nullopt: close
};

constexpr milliseconds kLimit = 60s;

TcpSendState zero_window(std::uint8_t probes) {
  return {.open = true, .bytes_acked = 9'670'245, .unacked = 0, .probes = probes,
          .since_last_ack = 54s, .send_window = 0};
}
TcpSendState in_flight(milliseconds since_last_ack) {
  return {.open = true, .bytes_acked = 1'000, .unacked = 4, .probes = 0,
          .since_last_ack = since_last_ack, .send_window = 65'536};
}

const StallCase kStallCases[] = {
    // What a reader of its full buffer looked like: the probe gap (54 s here) nears
    // the limit, every probe answered, the window still closed.
    {"ZeroWindowWithAnsweredProbesWaits", zero_window(0), 60s, kWindowProbeCeiling, 60s},
    {"ZeroWindowNearTheBoundWaitsOnlyToIt", zero_window(0), 170s, kWindowProbeCeiling, 10s},
    // A client that stopped reading answers every probe for ever.
    {"ZeroWindowPastTheBoundCloses", zero_window(0), 180s, kWindowProbeCeiling, std::nullopt},
    {"ProbeAnswerMayBeOnItsWay", zero_window(1), 60s, kWindowProbeCeiling, 1s},
    {"TwoProbesUnansweredClose", zero_window(2), 60s, kWindowProbeCeiling, std::nullopt},
    {"BytesInFlightAcknowledgedWait", in_flight(2s), 60s, kWindowProbeCeiling, 60s},
    {"BytesInFlightUnacknowledgedClose", in_flight(60s), 60s, kWindowProbeCeiling, std::nullopt},
    {"ClosedConnectionCloses",
     TcpSendState{.open = false, .bytes_acked = 0, .unacked = 0, .probes = 0, .since_last_ack = 0s,
                  .send_window = 0},
     60s, kWindowProbeCeiling, std::nullopt},
    // Without a grace the limit is a plain limit on progress.
    {"NoGraceClosesAtTheLimit", zero_window(0), 60s, 0s, std::nullopt},
};

class WriteStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(WriteStall, DecidesFromTheKernelsView) {
  const auto& c = GetParam();
  EXPECT_EQ(judge_write_stall(c.state, kLimit, c.stalled_for, c.grace), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteStall, ::testing::ValuesIn(kStallCases), testing_support::CaseName{});

// A connected loopback pair whose receiving side has a small buffer and never reads.
struct Pair {
  int sender = -1;
  int receiver = -1;
  ~Pair() {
    for (const int fd : {sender, receiver}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

Pair connect_pair() {
  Pair p;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by the accepted end
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    p.sender = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(p.sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      p.receiver = ::accept(listener, nullptr, nullptr);
    }
  }
  ::close(listener);
  return p;
}

TEST(SendState, ShowsAZeroWindowWithNothingInFlightWhenTheReaderStops) {
  Pair p = connect_pair();
  ASSERT_GE(p.receiver, 0);
  ::fcntl(p.sender, F_SETFL, ::fcntl(p.sender, F_GETFL) | O_NONBLOCK);
  const std::string block(64 * 1024, 'a');
  std::size_t sent = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto n = ::send(p.sender, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ASSERT_GT(sent, 0u);
  // The receiver's window fills within a few round trips; then nothing is in flight and
  // the rest waits for the window.
  std::optional<TcpSendState> state;
  for (int i = 0; i < 500; ++i) {
    state = read_send_state(p.sender);
    ASSERT_TRUE(state);
    if (state->unacked == 0 && state->send_window == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(state->open);
  EXPECT_EQ(state->unacked, 0u);
  EXPECT_EQ(state->send_window, 0u);
  EXPECT_GT(state->bytes_acked, 0u);
  EXPECT_LT(state->bytes_acked, sent);
  EXPECT_EQ(judge_write_stall(*state, 1s, 1s, 5s), 1s);

  ::close(p.receiver);
  p.receiver = -1;
  for (int i = 0; i < 500 && state && state->open; ++i) {
    state = read_send_state(p.sender);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->open);
}

TEST(SendState, IsNotReadFromAClosedDescriptor) { EXPECT_FALSE(read_send_state(-1)); }

}  // namespace
}  // namespace quellmir::http::detail
