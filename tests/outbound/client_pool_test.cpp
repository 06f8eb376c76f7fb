// Reuse of pooled connections against a server that closes them at chosen moments:
// which requests get a new connection, and which fail without being sent again.

#include "outbound/client.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "outbound/client_test_helpers.hpp"
#include "support/case_name.hpp"

namespace quellmir::http {
namespace {

using namespace client_test;
using tcp = asio::ip::tcp;

/// What the server does with one request it has read.
enum class Step {
  Answer,             // a whole answer; the connection stays open
  AnswerThenClose,    // a whole answer, then the server closes the connection
  CloseUnanswered,    // closes without answering
  HalfBodyThenWait,   // half of the announced body, then waits for the client to go
};

/// A loopback server that counts connections and requests and plays one step per
/// request it reads, in order.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}/v1/x", acceptor_.local_endpoint().port()); }
  std::size_t connections() const { return connections_.load(); }
  std::size_t requests() const { return requests_.load(); }
  std::size_t closed_by_server() const { return closed_by_server_.load(); }

  /// Waits (bounded) until the server has closed `n` connections itself.
  bool wait_closed_by_server(std::size_t n) const {
    for (int i = 0; i < 500 && closed_by_server_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return closed_by_server_.load() >= n;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }

  Step next_step() {
    std::lock_guard lock(mu_);
    if (steps_.empty()) return Step::Answer;
    const Step s = steps_.front();
    steps_.pop_front();
    return s;
  }

  asio::awaitable<void> serve(tcp::socket s) {
    asio::streambuf in;
    for (;;) {
      auto [ec, head_end] = co_await asio::async_read_until(s, in, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string head(static_cast<const char*>(in.data().data()), head_end);
      in.consume(head_end);
      const auto at = head.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      if (in.size() < length) {
        auto [rec, n] = co_await asio::async_read(s, in, asio::transfer_exactly(length - in.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
      }
      in.consume(length);
      ++requests_;
      const Step step = next_step();
      const std::string body = R"({"ok":true})";
      std::string answer = fmt::format("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: {}\r\n\r\n{}",
                                       body.size(), body);
      switch (step) {
        case Step::Answer:
        case Step::AnswerThenClose: {
          auto [wec, wn] = co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
          if (wec) co_return;
          if (step == Step::Answer) continue;
          break;
        }
        case Step::CloseUnanswered: break;
        case Step::HalfBodyThenWait: {
          answer = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 100\r\n\r\n" + std::string(50, 'x');
          auto [wec, wn] = co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
          if (wec) co_return;
          char byte;
          co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
          co_return;  // the client went away
        }
      }
      boost::system::error_code ignored;
      s.shutdown(tcp::socket::shutdown_both, ignored);
      s.close(ignored);
      ++closed_by_server_;
      co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mu_;
  std::deque<Step> steps_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> closed_by_server_{0};
};

struct PoolCase {
  const char* name;
  Step first;               // the server's step for the first request
  bool read_first_body;     // whether the client reads the first answer to its end
  Step second;              // the server's step for the second request
  bool second_succeeds;
  std::size_t connections;  // connections the server saw in all
  std::size_t requests;     // requests the server read in all
};

class ClientPool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(ClientPool, ReusesOnlyWhatIsSafeAndNeverResendsWhatWentOut) {
  const PoolCase& c = GetParam();
  Runtime rt;
  ScriptedServer server({c.first, c.second});
  Client client = make_client(rt, {.total_timeout = 5s, .idle_timeout = 30s});

  auto first = rt.run([&]() -> asio::awaitable<std::string> {
    auto resp = co_await client.send(post(server.url()));
    if (!resp) co_return "send: " + resp.error().message;
    if (!c.read_first_body) co_return "head only";  // the answer is dropped here
    auto body = co_await resp->read_all();
    co_return body ? *body : "body: " + body.error().message;
  }());
  EXPECT_TRUE(first == R"({"ok":true})" || first == "head only") << first;
  // The server's close must have reached the client before the next request.
  if (c.first == Step::AnswerThenClose) {
    ASSERT_TRUE(server.wait_closed_by_server(1));
  }

  auto [resp, body] = rt.run(exchange(client, post(server.url())));
  if (c.second_succeeds) {
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(*body, R"({"ok":true})");
  } else {
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message, "error sending request for url (" + server.url() + ")");
    EXPECT_FALSE(resp.error().is_connect);
    EXPECT_FALSE(resp.error().is_timeout);
  }
  EXPECT_EQ(server.connections(), c.connections);
  EXPECT_EQ(server.requests(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientPool,
    ::testing::Values(
        PoolCase{"KeptOpenIsReused", Step::Answer, true, Step::Answer, true, 1, 2},
        PoolCase{"ClosedWhileIdleIsReplaced", Step::AnswerThenClose, true, Step::Answer, true, 2, 2},
        // The request reached the server: it may have been acted on, so it is not sent again.
        PoolCase{"ClosedAfterTheRequestIsNotResent", Step::Answer, true, Step::CloseUnanswered, false, 1, 2},
        PoolCase{"AbandonedMidBodyIsNotReused", Step::HalfBodyThenWait, false, Step::Answer, true, 2, 2}),
    testing_support::CaseName{});

}  // namespace
}  // namespace quellmir::http
