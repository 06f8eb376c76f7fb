// The outbound client against the fake server on loopback: answers, bodies,
// streams with back-pressure, abandonment and the error classes.

#include "http/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/case_name.hpp"
#include "support/fake_openai.hpp"
#include "support/runtime.hpp"

namespace quellmir::http {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeOpenAi;
using testing_support::Reply;
using testing_support::Runtime;

using SendResult = std::expected<Response, error::HttpError>;
using BodyResult = std::expected<std::string, error::HttpError>;

// Sets a content type on the request; a test that needs a request without one has to build it by
// hand. Callers may append further headers to the result.
OutboundRequest post(std::string url, std::string body = R"({"model":"m"})") {
  OutboundRequest r;
  r.url = std::move(url);
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Throws where the tests would assert, because ASSERT macros need a function that returns void.
// The exception fails the test that called it.
Client make_client(Runtime& rt, ClientSettings s = {}) {
  auto c = Client::create(rt.executor(), s);
  if (!c) throw std::runtime_error(c.error().message);
  return *c;
}

/// Sends and reads the whole body.
asio::awaitable<std::pair<SendResult, BodyResult>> exchange(const Client& c, OutboundRequest req) {
  auto resp = co_await c.send(std::move(req));
  // A failed send is reported in both halves of the pair, so a test that looks at the body alone
  // still sees the error and its message.
  if (!resp) co_return std::pair{std::move(resp), BodyResult(std::unexpected(resp.error()))};
  auto body = co_await resp->read_all();
  // The response is handed back after its body was read, so that status and headers can be checked
  // afterwards.
  co_return std::pair{std::move(resp), std::move(body)};
}

/// Every chunk until the end or an error; the error, if any, comes last.
struct Drained {
  std::string bytes;
  std::size_t chunks = 0;
  // Empty when the body came to its regular end; `bytes` then holds all of it, otherwise what
  // arrived before the failure.
  std::optional<error::HttpError> error;
};

// Takes the response by reference, so it must outlive the coroutine. The caller can go on to query
// it once the drain is over.
asio::awaitable<Drained> drain(Response& r) {
  Drained d;
  for (;;) {
    auto c = co_await r.next_chunk();
    // A chunk result has two layers: the outer one fails on an error, while a good result holding
    // an empty optional marks the end of the body. The error check must come first, since the
    // inner optional exists only on success.
    if (!c) {
      d.error = c.error();
      co_return d;
    }
    if (!*c) co_return d;
    ++d.chunks;
    d.bytes += **c;
  }
}

// Suspends the coroutine and leaves the runtime's thread free, so a transfer driven by the same
// runtime keeps moving meanwhile. A blocking sleep there would stop it.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(ReasonPhrase, StandardPhrasesAndStatusLines) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  // A code without a standard phrase yields an empty string, not an error.
  EXPECT_EQ(reason_phrase(599), "");
}

TEST(Client, AnswerStatusHeadersAndBodyAreReported) {
  Runtime rt;
  FakeOpenAi fake;
  // Replies are queued and answered in the order of the pushes. The repeated header is spelled in
  // two cases on purpose: lookup ignores case and returns the first value, "a".
  fake.push(Reply::json(R"({"error":"busy"})", 503).with_header("x-request-id", "req-1").with_header("X-Multi", "a")
                .with_header("x-multi", "b"));
  fake.push(Reply::completion("second"));
  Client client = make_client(rt, {.total_timeout = 5s});

  OutboundRequest req = post(fake.url(), R"({"model":"m","messages":[]})");
  req.headers.emplace_back("authorization", "");
  req.headers.emplace_back("x-trace", "abc");
  auto [resp, body] = rt.run(exchange(client, std::move(req)));
  // The text after << is evaluated only when the check fails, so error() is not touched while the
  // response is good.
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status(), 503u);
  EXPECT_EQ(resp->reason(), "Service Unavailable");
  EXPECT_EQ(resp->status_line(), "503 Service Unavailable");
  EXPECT_EQ(resp->header("X-Request-ID"), "req-1");
  EXPECT_EQ(resp->header("x-multi"), "a");
  EXPECT_EQ(resp->header("content-type"), "application/json");
  EXPECT_EQ(resp->header("x-absent"), std::nullopt);
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(*body, R"({"error":"busy"})");

  // The second request reuses the pooled connection.
  auto [resp2, body2] = rt.run(exchange(client, post(fake.url("/other"))));
  ASSERT_TRUE(body2.has_value());
  EXPECT_EQ(resp2->status(), 200u);
  EXPECT_NE(body2->find("second"), std::string::npos);
  // Still one connection after two requests. The first body had to be read to its end before its
  // connection could serve the second.
  EXPECT_EQ(fake.connections(), 1u);

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, R"({"model":"m","messages":[]})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "");  // sent, with an empty value
  EXPECT_EQ(seen[0].header("x-trace"), "abc");
  // With an Expect header a client may hold the body back until the server sends 100 Continue; the
  // request must go out without that extra step.
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  EXPECT_EQ(seen[1].target, "/other");
}

TEST(Client, RequestWithoutContentTypeGetsNoneAdded) {
  Runtime rt;
  FakeOpenAi fake;
  Client client = make_client(rt);
  // Built by hand because post() would set the very header whose absence is checked. No reply is
  // pushed, so the fake gives its default answer.
  OutboundRequest req;
  req.url = fake.url();
  req.body = "raw";
  auto [resp, body] = rt.run(exchange(client, std::move(req)));
  ASSERT_TRUE(body.has_value());
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
  // The length is that of the body "raw", three bytes.
  EXPECT_EQ(seen[0].header("content-length"), "3");
}

TEST(Client, LargeBodiesTravelIntactBothWays) {
  Runtime rt;
  FakeOpenAi fake;
  // ~2 MB of JSON each way, with every byte value that JSON text can carry.
  std::string up = R"({"model":"m","messages":[)";
  // Adds messages until the text passes 2,000,000 bytes. The separator is empty for i = 0 and a
  // comma after that, which keeps the array valid JSON. The letter run changes with i, so a lost
  // or repeated piece would show.
  for (int i = 0; up.size() < 2'000'000; ++i)
    up += fmt::format(R"({}{{"role":"user","content":"line {} \u00e9\u4e2d \"q\" \\ {}"}})", i ? "," : "", i,
                      std::string(40, char('a' + i % 26)));
  up += "]}";
  std::string down = R"({"data":")" + std::string(2'100'000, 'z') + R"("})";
  // These two bytes are the UTF-8 form of one non-ASCII letter. They overwrite two of the z's, so
  // the length stays the same while bytes above 0x7f travel too.
  down[1000] = '\xc3';
  down[1001] = '\xa9';
  fake.push(Reply::json(down));
  Client client = make_client(rt, {.total_timeout = 10s});

  auto [resp, body] = rt.run(exchange(client, post(fake.url(), up)));
  ASSERT_TRUE(body.has_value()) << body.error().message;
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two bodies of 2 MB each.
  EXPECT_TRUE(*body == down);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].body == up);
}

TEST(Client, StreamedBodyArrivesInOrderAndEnds) {
  Runtime rt;
  FakeOpenAi fake;
  std::vector<std::string> events;
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    // Doubled braces are literal ones in fmt, so i = 0 gives {"n":0}. The fake adds the "data: "
    // prefix and the blank line, which the expected text spells out itself.
    events.push_back(fmt::format(R"({{"n":{}}})", i));
    expected += fmt::format("data: {{\"n\":{}}}\n\n", i);
  }
  fake.push(Reply::sse(events, 5ms));
  Client client = make_client(rt, {.total_timeout = 5s});

  auto out = rt.run([&]() -> asio::awaitable<std::tuple<unsigned, std::optional<std::string_view>, Drained, bool>> {
    auto resp = co_await client.send(post(fake.url()));
    if (!resp) throw std::runtime_error(resp.error().message);
    Drained d = co_await drain(*resp);
    // Past the end, the stream stays ended.
    auto again = co_await resp->next_chunk();
    // `again && !*again` holds only for a good result with nothing in it; an error after the end
    // would make it false.
    co_return std::tuple{resp->status(), resp->header("content-type"), std::move(d), again && !*again};
  }());
  auto& [status, ctype, drained, ended_again] = out;
  EXPECT_EQ(status, 200u);
  EXPECT_FALSE(drained.error.has_value());
  EXPECT_EQ(drained.bytes, expected);
  EXPECT_GE(drained.chunks, 2u);  // the delays split the events
  EXPECT_TRUE(ended_again);
}

TEST(Client, SlowConsumerKeepsTheBufferBounded) {
  Runtime rt;
  FakeOpenAi fake;
  // 6 MB written as fast as the socket takes it.
  std::vector<Reply::Chunk> chunks;
  std::string expected;
  // 96 chunks of 64 KiB make 6,291,456 bytes. Each chunk is filled with one letter that differs
  // from its neighbours', so a swap or loss at a chunk boundary changes the result.
  for (int i = 0; i < 96; ++i) {
    std::string c(64 * 1024, char('A' + i % 26));
    // Must come before the push below, which moves the chunk away.
    expected += c;
    chunks.push_back({std::move(c), 0ms});
  }
  fake.push(Reply::stream(std::move(chunks), "application/octet-stream"));
  Client client = make_client(rt, {.total_timeout = 20s});

  struct Seen {
    Drained drained;
    std::size_t peak = 0;
    std::size_t pauses_before_first_pull = 0;
  };
  // The 30s given to run exceed the client's total limit of 20s, so a stuck transfer ends as a
  // client error in `drained` before the runtime gives up.
  Seen seen = rt.run([&]() -> asio::awaitable<Seen> {
    auto resp = co_await client.send(post(fake.url()));
    if (!resp) throw std::runtime_error(resp.error().message);
    Seen s;
    // Pull nothing until the transfer has had to pause (bounded wait).
    for (int i = 0; i < 2000 && resp->pauses() == 0; ++i) co_await sleep_for(1ms);
    // Sampled before the first pull, so a count above zero shows that the transfer paused because
    // nobody was reading. If no pause came, the bounded wait ends after 2000 rounds and the check
    // below fails instead of hanging.
    s.pauses_before_first_pull = resp->pauses();
    // Then pull slowly.
    for (;;) {
      auto c = co_await resp->next_chunk();
      if (!c) {
        s.drained.error = c.error();
        break;
      }
      if (!*c) break;
      s.drained.bytes += **c;
      ++s.drained.chunks;
      // A short break after every 16th chunk lets the buffer fill up again, so pausing and
      // resuming are exercised during the transfer and not just at its start.
      if (s.drained.chunks % 16 == 0) co_await sleep_for(1ms);
    }
    // Read after the loop so that the peak covers the whole transfer, including the refills
    // between pulls.
    s.peak = resp->peak_buffered();
    co_return s;
  }(), 30s);

  EXPECT_GT(seen.pauses_before_first_pull, 0u);
  EXPECT_FALSE(seen.drained.error.has_value()) << seen.drained.error->message;
  // The full comparison shows that pausing and resuming neither dropped nor repeated bytes.
  EXPECT_TRUE(seen.drained.bytes == expected);
  EXPECT_LE(seen.peak, kStreamBufferLimit);
  EXPECT_GT(seen.peak, 0u);
}

/// How a caller walks away from a transfer that is still running.
enum class Abandon { CancelSend, CancelNextChunk, CancelReadAll, DropResponse };

// One way of walking away, with the name that labels its test.
struct AbandonCase {
  const char* name;
  Abandon how;
};

class ClientAbandon : public ::testing::TestWithParam<AbandonCase> {};

// The coroutine runs on the runtime while the test thread waits on futures. Once the transfer has
// reached the intended point, the test posts the cancellation or opens the gate, reads the outcome
// string and then checks that the server saw the connection go.
TEST_P(ClientAbandon, ServerSeesTheConnectionClosed) {
  Runtime rt;
  FakeOpenAi fake;
  const Abandon how = GetParam().how;
  if (how == Abandon::CancelSend) {
    // The request is taken but not answered, so send is still waiting when the cancellation comes.
    // In the other cases the head and the first event arrive, and what waits is a later step.
    fake.push(Reply::hang());
  } else {
    // One event at once, the rest far in the future.
    fake.push(Reply::stream({{"data: first\n\n", 0ms}, {"data: late\n\n", 30s}}));
  }
  // 60s is far beyond the 5s waits below, so the client's own time limit can't be what ends the
  // transfer.
  Client client = make_client(rt, {.total_timeout = 60s});

  asio::cancellation_signal signal;
  // Used as a gate, not a clock: it doesn't expire during the test, and cancelling it is what lets
  // the waiting coroutine continue.
  asio::steady_timer gate(rt.io(), asio::steady_timer::time_point::max());
  std::promise<std::string> outcome;
  std::promise<void> first_chunk;
  // A named lambda: the coroutine refers to its captures until it ends.
  auto walk_away = [&]() -> asio::awaitable<std::string> {
        auto resp = co_await client.send(post(fake.url()));
        if (!resp) co_return "send: " + resp.error().message;
        auto c = co_await resp->next_chunk();
        // Set before the chunk is checked, so the test thread is released even if the chunk is
        // missing; the outcome string then tells what happened.
        first_chunk.set_value();
        if (!c || !*c) co_return "no first chunk";
        if (how == Abandon::DropResponse) {
          // as_tuple delivers the cancelled wait as a plain value. Without it the opened gate
          // would throw, and the outcome would be "exception" instead of "dropped".
          co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));  // until the test opens it
          // Moved into a local so that the response is destroyed on leaving this block, while the
          // late event is still outstanding.
          Response gone = std::move(*resp);
          co_return "dropped";
        }
        if (how == Abandon::CancelReadAll) {
          auto all = co_await resp->read_all();
          co_return all ? "read_all: body" : "read_all: " + all.error().message;
        }
        auto next = co_await resp->next_chunk();
        co_return next ? "next_chunk: chunk" : "next_chunk: " + next.error().message;
      };
  asio::co_spawn(
      rt.io(), walk_away(),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::string s) {
        // An exception leaves no useful string, so it is given a text that none of the checks
        // below accept.
        if (e) s = "exception";
        outcome.set_value(s);
      }));

  // Waits until the transfer is where the case wants it. Cancelling earlier could hit the
  // connection set-up instead and would test something else.
  if (how == Abandon::CancelSend) {
    ASSERT_TRUE(fake.wait_for_requests(1, 5s));
  } else {
    ASSERT_EQ(first_chunk.get_future().wait_for(5s), std::future_status::ready);
  }
  // The connection is still open here, so the close seen at the end is the effect of walking away.
  ASSERT_EQ(fake.peer_closed(), 0u);
  // Signals and timers are not thread-safe: act on the runtime.
  if (how == Abandon::DropResponse) asio::post(rt.io(), [&] { gate.cancel(); });
  else asio::post(rt.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
  // Can be taken after the action was posted: a promise keeps its value even if it was set before
  // anyone asked for the future.
  auto fut = outcome.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  std::string result = fut.get();
  switch (how) {
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    case Abandon::CancelSend: EXPECT_EQ(result.rfind("send: request cancelled", 0), 0u) << result; break;
    case Abandon::CancelNextChunk: EXPECT_EQ(result.rfind("next_chunk: request cancelled", 0), 0u) << result; break;
    case Abandon::CancelReadAll: EXPECT_EQ(result.rfind("read_all: request cancelled", 0), 0u) << result; break;
    case Abandon::DropResponse: EXPECT_EQ(result, "dropped"); break;
  }
  // The caller's outcome alone would not show that the transfer stopped; the peer has to see the
  // close as well.
  EXPECT_TRUE(fake.wait_for_peer_closed(1, 5s));
}

// CancelReadAll: read_all waits while the late event is far away, then is cancelled.
INSTANTIATE_TEST_SUITE_P(Ways, ClientAbandon,
                         ::testing::Values(AbandonCase{"CancelSend", Abandon::CancelSend},
                                           AbandonCase{"CancelNextChunk", Abandon::CancelNextChunk},
                                           AbandonCase{"CancelReadAll", Abandon::CancelReadAll},
                                           AbandonCase{"DropResponse", Abandon::DropResponse}),
                         testing_support::CaseName{});

TEST(Client, AbandonedTransferLeavesTheClientUsable) {
  Runtime rt;
  FakeOpenAi fake;
  // The single queued reply is used up by the request that gets cancelled, so the later one
  // receives the fake's default answer.
  fake.push(Reply::hang());
  Client client = make_client(rt, {.total_timeout = 60s});
  asio::cancellation_signal signal;
  std::promise<bool> failed;
  // Yields true when send fails, which is the result expected here. It is a named lambda because
  // the coroutine uses its captures until it ends.
  auto send_fails = [&]() -> asio::awaitable<bool> { co_return !(co_await client.send(post(fake.url()))).has_value(); };
  asio::co_spawn(
      rt.io(), send_fails(),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool f) { failed.set_value(e || f); }));
  ASSERT_TRUE(fake.wait_for_requests(1, 5s));
  // Terminal is the cancellation kind that a coroutine started with co_spawn accepts by default.
  // It is posted because the signal has to be used on the runtime's thread.
  asio::post(rt.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());

  // Same client, new request: a cancelled transfer must not disturb the ones that follow.
  auto [resp, body] = rt.run(exchange(client, post(fake.url())));
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(resp->status(), 200u);
}

TEST(Client, RefusedConnectionIsAConnectError) {
  Runtime rt;
  Client client = make_client(rt, {.total_timeout = 5s, .connect_timeout = 2s});
  // Relies on nothing listening on port 1 of loopback. The refusal comes at once, well before the
  // connect limit of 2s, which is why is_timeout stays false.
  auto resp = rt.run(client.send(post("http://127.0.0.1:1/v1/chat/completions")));
  ASSERT_FALSE(resp.has_value());
  const auto& e = resp.error();
  EXPECT_EQ(e.message, "error sending request for url (http://127.0.0.1:1/v1/chat/completions)");
  EXPECT_TRUE(e.is_connect);
  EXPECT_FALSE(e.is_timeout);
  EXPECT_FALSE(e.is_body);
  EXPECT_FALSE(e.is_builder);
  // Causes run from general to specific: first the kind of failure, then the detail with address
  // and port. error_chain puts the message in front and joins them all with arrows.
  ASSERT_EQ(e.causes.size(), 2u);
  EXPECT_EQ(e.causes[0], "Couldn't connect to server");
  EXPECT_NE(e.causes[1].find("127.0.0.1 port 1"), std::string::npos) << e.causes[1];
  EXPECT_EQ(error::error_chain(e), e.message + " → " + e.causes[0] + " → " + e.causes[1]);
}

TEST(Client, SilentServerHitsTheTotalLimit) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(Reply::hang());
  // The hanging server accepts the connection and the request, so the limit runs out while waiting
  // for the head. That is a timeout but not a connect error, in contrast to
  // UnansweredConnectHitsTheConnectLimit.
  Client client = make_client(rt, {.total_timeout = 1s});
  auto resp = rt.run(client.send(post(fake.url())));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().is_timeout);
  EXPECT_FALSE(resp.error().is_connect);  // the connection was made
  EXPECT_FALSE(resp.error().is_body);
  EXPECT_EQ(resp.error().causes.at(0), "Timeout was reached");
  // Running into the limit must also close the connection, not just return to the caller.
  EXPECT_TRUE(fake.wait_for_peer_closed(1, 5s));
}

/// A loopback listener that takes no more connections: its accept queue is full, so
/// a further SYN goes unanswered.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one at bind; getsockname then reads it back
    // for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port_ = ntohs(a.sin_port);
    // Nobody calls accept, so these connections use up the queue of the zero backlog. They are
    // non-blocking because those that find no room would otherwise stall the constructor; for the
    // same reason the result of connect is ignored.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(c, F_SETFL, O_NONBLOCK);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Kept open for the lifetime of the listener, since they are what occupies its queue.
  std::vector<int> fillers_;
};

TEST(Client, UnansweredConnectHitsTheConnectLimit) {
  Runtime rt;
  FullListener listener;
  // The connect limit of 1s lies well below the total of 10s, so it is the one that strikes. The
  // error then carries both flags, timeout and connect.
  Client client = make_client(rt, {.total_timeout = 10s, .connect_timeout = 1s});
  auto resp = rt.run(client.send(post(fmt::format("http://127.0.0.1:{}/v1/chat/completions", listener.port()))));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().is_timeout);
  EXPECT_TRUE(resp.error().is_connect);
  EXPECT_EQ(resp.error().message.rfind("error sending request", 0), 0u);
}

/// Failures after the head: the body is broken.
struct BodyFailureCase {
  const char* name;
  Reply reply;
  // Expected value of is_timeout; the other flags are the same for each case.
  bool timeout;
};

class ClientBodyFailure : public ::testing::TestWithParam<BodyFailureCase> {};

TEST_P(ClientBodyFailure, ReadingTheBodyFailsAsABodyError) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(GetParam().reply);
  Client client = make_client(rt, {.total_timeout = 1s});
  // Runs the case once through read_all and once chunk by chunk, since both ways of reading must
  // report the failure alike.
  for (bool streamed : {false, true}) {
    // The first round uses the reply pushed above. Each request consumes one, so the second round
    // needs its own.
    if (streamed) fake.push(GetParam().reply);
    auto [resp, err] = rt.run([&]() -> asio::awaitable<std::pair<SendResult, std::optional<error::HttpError>>> {
      auto r = co_await client.send(post(fake.url()));
      // No body error can exist without a head; the assertion after the run then reports why send
      // failed.
      if (!r) co_return std::pair{std::move(r), std::nullopt};
      std::optional<error::HttpError> e;
      if (streamed) {
        e = (co_await drain(*r)).error;
      } else {
        auto all = co_await r->read_all();
        if (!all) e = all.error();
      }
      co_return std::pair{std::move(r), std::move(e)};
    }());
    ASSERT_TRUE(resp.has_value()) << "the head arrived: " << resp.error().message;
    EXPECT_EQ(resp->status(), 200u);
    ASSERT_TRUE(err.has_value()) << "streamed=" << streamed;
    EXPECT_TRUE(err->is_body);
    EXPECT_FALSE(err->is_connect);
    // The transfer itself broke, so this must not be mistaken for content that arrived and
    // couldn't be decoded.
    EXPECT_FALSE(err->is_decode);
    EXPECT_EQ(err->is_timeout, GetParam().timeout);
    EXPECT_EQ(err->message, "error reading response body from url (" + fake.url() + ")");
  }
}

// In the timeout case the second event is due after 5s but the client allows 1s in total, so the
// limit strikes after the head and the first event. In the other case the peer closes, which is no
// timeout.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ClientBodyFailure,
    ::testing::Values(BodyFailureCase{"PeerClosesMidBody", Reply::close_mid_body(R"({"partial":)", 500), false},
                      BodyFailureCase{"TotalLimitMidBody",
                                      Reply::stream({{"data: a\n\n", 0ms}, {"data: b\n\n", 5s}}), true}),
    testing_support::CaseName{});

struct BuilderCase {
  const char* name;
  // Empty means the fake's own URL, whose port is known only once the test runs. The header cases
  // use it, so that the header is the one thing wrong with the request.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ClientBuilder : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(ClientBuilder, MalformedRequestFailsWithoutTraffic) {
  Runtime rt;
  FakeOpenAi fake;
  Client client = make_client(rt);
  OutboundRequest req = post(GetParam().url.empty() ? fake.url() : GetParam().url);
  // Appended to the content type set by post(), so a valid header stands before the malformed one.
  for (const auto& h : GetParam().headers) req.headers.push_back(h);
  auto resp = rt.run(client.send(std::move(req)));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().is_builder);
  EXPECT_FALSE(resp.error().is_connect);
  EXPECT_EQ(resp.error().message.rfind("error building request for url (", 0), 0u);
  EXPECT_FALSE(resp.error().causes.empty());
  // Rejected before any connection: in the header cases the URL does lead to the fake, and yet it
  // sees nobody.
  EXPECT_EQ(fake.connections(), 0u);
}

// An address without a scheme is refused and not completed to http, and a well-formed URL with a
// scheme other than HTTP fails in the same way.
INSTANTIATE_TEST_SUITE_P(
    Requests, ClientBuilder,
    ::testing::Values(BuilderCase{"NotAUrl", "not a url", {}},
                      BuilderCase{"NoScheme", "127.0.0.1:8081/v1/chat/completions", {}},
                      BuilderCase{"OtherScheme", "ftp://127.0.0.1/file", {}},
                      // A line break in a value would smuggle in another header.
                      BuilderCase{"HeaderValueWithLineBreak", "", {{"x-a", "1\r\nx-b: 2"}}},
                      BuilderCase{"HeaderNameWithBlank", "", {{"x a", "1"}}}),
    testing_support::CaseName{});

TEST(Client, ConcurrentRequestsFromSeveralThreads) {
  // The client lives on one runtime; callers run on three others.
  Runtime home;
  FakeOpenAi fake;
  Client client = make_client(home, {.total_timeout = 20s});
  constexpr int kCallers = 3;
  constexpr int kPerCaller = 40;
  constexpr int kInFlight = 10;

  struct Caller {
    Runtime rt;
    int next = 0;  // touched only on rt's thread
    // Counted on the caller's thread and read by the test thread after all workers have finished,
    // so it needs no lock.
    int ok = 0;
  };
  // Held by pointer because the workers keep references to their Caller; growing a vector of plain
  // objects would move them.
  std::vector<std::unique_ptr<Caller>> callers;
  std::vector<std::future<void>> workers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(std::make_unique<Caller>());
    Caller& caller = *callers.back();
    // kInFlight workers on the caller's thread share its requests.
    for (int w = 0; w < kInFlight; ++w)
      workers.push_back(asio::co_spawn(
          caller.rt.io(),
          [](Caller& me, const Client& cl, std::string url, int who) -> asio::awaitable<void> {
            while (me.next < kPerCaller) {
              // Nothing suspends between the loop check and this increment, and a caller's workers
              // share one thread, so no two of them take the same id. The request body then
              // carries caller and id, such as "2-39".
              int id = me.next++;
              auto [resp, body] = co_await exchange(cl, post(url, fmt::format(R"({{"id":"{}-{}"}})", who, id)));
              // Counts complete and correct answers only, so a failed request shows up as a
              // shortfall against kPerCaller.
              if (body && resp->status() == 200 && body->find("fake model") != std::string::npos) ++me.ok;
            }
          }(caller, client, fake.url(), c),
          asio::use_future));
  }
  // Longer than the client's 20s limit, so a stuck request ends with an error first. All workers
  // must be done before the counters are read.
  for (auto& f : workers) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  for (auto& caller : callers) EXPECT_EQ(caller->ok, kPerCaller);
  std::set<std::string> bodies;
  for (const auto& r : fake.requests()) bodies.insert(r.body);
  // 3 callers with 40 requests each make 120 distinct bodies. A body that was lost or mixed up
  // with another between threads would change the size of the set.
  EXPECT_EQ(bodies.size(), std::size_t(kCallers * kPerCaller));
}

}  // namespace
}  // namespace quellmir::http
