// The program as a child process once start-up hands over to the server: it answers on
// the configured address, and a bind address it cannot use ends it with one error line.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "inbound/server_support.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace quellmir {
namespace {

using namespace std::chrono_literals;
using testing_support::Subprocess;
using testing_support::SpawnOptions;
using testing_support::TempDir;

// Drives the built binary from outside through its config file, console output, exit status and
// one real HTTP request. Each test gets a fresh fixture with its own temporary directory, writes
// its config and spawns the child through start(), then waits on that child, for a log line or for
// its end, for at most this bound. The test that succeeds picks its port beforehand, because it
// must know the address to connect to. The failing ones use a host name in place of an address, or
// a port that a listener in the test still holds.
constexpr auto kBound = 30s;

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from this initialisation, so bind lets the kernel choose one and getsockname
  // reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // In and out parameter: it must hold the buffer size before the call.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class Serving : public ::testing::Test {
 protected:
  Serving() { dir_.mkdir("home"); }

  // The child runs inside dir_, so the relative q.yaml resolves there. NO_COLOR keeps escape codes
  // out of the text the tests match.
  std::unique_ptr<Subprocess> start(const std::string& yaml) {
    dir_.write("q.yaml", yaml);
    return std::make_unique<Subprocess>(
        QUELLMIR_BINARY,
        SpawnOptions{.args = {"-c", "q.yaml"},
                     .env = {{"HOME", (dir_.path() / "home").string()}, {"NO_COLOR", "1"}},
                     .cwd = dir_.path()});
  }

  // Outlives the child, which each test holds in a local pointer.
  TempDir dir_;
};

TEST_F(Serving, AnswersHealthOnTheConfiguredPort) {
  const auto port = free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  auto p = start("server:\n  bind: \"" + bind + "\"\n");
  ASSERT_TRUE(p->wait_for_out("Starting QUELLMIR proxy server on " + bind, kBound))
      << p->out() << p->err();

  // The line is written just before the bind: retry the connection for a bounded time.
  std::optional<http::testing::Reply> reply;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!reply && std::chrono::steady_clock::now() < deadline) {
    http::testing::RawClient client(port);
    if (client.connected()) reply = client.exchange(http::testing::request_text("GET", "/health"));
  }
  ASSERT_TRUE(reply.has_value()) << p->out() << p->err();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, R"({"service":"quellmir","status":"healthy","version":"0.1.0"})");
  // A zero wait only polls; nullopt means the child has not ended.
  EXPECT_EQ(p->wait(0ms), std::nullopt) << "still serving";
  p->kill();
  EXPECT_EQ(p->err(), "");
}

TEST_F(Serving, InvalidBindEndsWithOneErrorLine) {
  auto p = start("server:\n  bind: \"localhost:8080\"\n");
  const auto status = p->wait(kBound);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(p->err(), "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n");
  EXPECT_EQ(p->out().find("Starting QUELLMIR proxy server"), std::string::npos);
}

TEST_F(Serving, PortInUseEndsWithAnIoError) {
  boost::asio::io_context io;
  // Listens until the test returns, so the port stays taken for the child's whole run.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string bind = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto p = start("server:\n  bind: \"" + bind + "\"\n");
  const auto status = p->wait(kBound);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(p->err().starts_with("Error: Io(")) << p->err();
  // Unlike the malformed address above, this one parses, so the line is out before the bind fails.
  EXPECT_NE(p->out().find("Starting QUELLMIR proxy server on " + bind), std::string::npos);
}

}  // namespace
}  // namespace quellmir
