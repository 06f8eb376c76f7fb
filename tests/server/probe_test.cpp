/*
 * Tests tcp_probe by what it logs. Each test puts a loopback port into one state (listening, bound
 * only, or with a full accept queue) or hands over a malformed target, starts the probe and waits
 * for its line. The probe runs on an io_context driven by a second thread, so the log capture has
 * to exist before the probe starts. It is also declared before the Runtime, so that the thread is
 * joined while the capture still exists.
 */
#include "server/probe.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "log/log.hpp"

namespace quellmir::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs an io_context on a background thread for the test's duration.
struct Runtime {
  asio::io_context ctx;
  // Without it run() would return at once, as the context has no work yet, and later probes would
  // never run.
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  ~Runtime() {
    work.reset();
    // stop() drops a probe that is still waiting, so join() below cannot hang on it; a thread left
    // unjoined would end the program.
    ctx.stop();
    thread.join();
  }
};

int bound_socket(unsigned short* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in addr lets the system pick a free one, read back below. A failed socket() ends here
  // too, since binding -1 fails. The caller closes the descriptor.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

TEST(TcpProbe, ReachableListener) {
  log::Capture cap("quellmir::server=info");
  unsigned short port = 0;
  const int fd = bound_socket(&port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  Runtime rt;
  const std::string target = "127.0.0.1:" + std::to_string(port);
  tcp_probe(rt.ctx.get_executor(), target);
  ASSERT_TRUE(cap.wait_for("TCP probe", 5s));
  EXPECT_EQ(cap.messages("quellmir::server").front(), "TCP probe " + target + " \u2192 reachable");
  ::close(fd);
}

TEST(TcpProbe, RefusedPortIsUnreachableWithTheReason) {
  log::Capture cap("quellmir::server=info");
  unsigned short port = 0;
  const int fd = bound_socket(&port);  // bound but not listening: connections are refused
  ASSERT_GE(fd, 0);
  Runtime rt;
  const std::string target = "127.0.0.1:" + std::to_string(port);
  tcp_probe(rt.ctx.get_executor(), target);
  tcp_probe(rt.ctx.get_executor(), target);
  ASSERT_TRUE(cap.wait_for("TCP probe", 5s));
  const auto records = cap.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_TRUE(records[0].message.starts_with("TCP probe " + target + " \u2192 unreachable: "))
      << records[0].message;
  EXPECT_NE(records[0].message.find("refused"), std::string::npos) << records[0].message;
  // Probes are not merged: two failures, two lines.
  for (int i = 0; i < 200 && cap.records().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // wait_for is satisfied by the first line, so the loop above gives the second up to 200 x 10 ms
  // = 2 seconds.
  EXPECT_EQ(cap.records().size(), 2u);
  ::close(fd);
}

TEST(TcpProbe, TargetWithTwoPortsFailsWithoutALookup) {
  log::Capture cap("quellmir::server=info");
  Runtime rt;
  tcp_probe(rt.ctx.get_executor(), "127.0.0.1:8443:443");
  ASSERT_TRUE(cap.wait_for("TCP probe", 5s));
  const auto msg = cap.messages().front();
  EXPECT_TRUE(msg.starts_with("TCP probe 127.0.0.1:8443:443 \u2192 unreachable: ")) << msg;
}

TEST(TcpProbe, SilentHostTimesOut) {
  log::Capture cap("quellmir::server=info");
  unsigned short port = 0;
  const int fd = bound_socket(&port);
  ASSERT_GE(fd, 0);
  // A listener that never accepts: once its accept queue is full, further connection
  // attempts get no answer at all, like a host whose packets are dropped.
  ASSERT_EQ(::listen(fd, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because once the queue is full a blocking connect() would hang the test here.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  Runtime rt;
  const std::string target = "127.0.0.1:" + std::to_string(port);
  tcp_probe(rt.ctx.get_executor(), target, 1s);
  ASSERT_TRUE(cap.wait_for("TCP probe", 5s));
  EXPECT_EQ(cap.messages().front(), "TCP probe " + target + " \u2192 timed out (1s)");
  // The fillers have to stay open until the line is logged, since they hold the queue full.
  for (int c : fillers) ::close(c);
  ::close(fd);
}

}  // namespace
}  // namespace quellmir::server
