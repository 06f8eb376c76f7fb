// The outbound client's failures: abandoned transfers, refused and silent peers,
// broken bodies and malformed requests, each with its error class.

#include "outbound/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "outbound/client_test_helpers.hpp"
#include "support/case_name.hpp"
#include "support/fake_openai.hpp"

namespace quellmir::http {
namespace {

using namespace client_test;
using testing_support::FakeOpenAi;
using testing_support::Reply;

// Drives the outbound client into failures and checks both what the caller is told and what the
// server sees. The abandonment tests run a coroutine on the runtime, wait from the test thread
// until it reaches a known point, and then post the cancellation or release to the runtime. The
// others send to a peer that refuses, stays silent or breaks off, or hand over a malformed
// request, and then check the error's flags, message and causes. Time limits are set far apart, so
// that the limit under test is the one that ends the request.
enum class Abandon { CancelSend, CancelNextChunk, CancelReadAll, DropResponse };

struct AbandonCase {
  const char* name;
  Abandon how;
};

class ClientAbandon : public ::testing::TestWithParam<AbandonCase> {};

// Each way out must both give the caller the right outcome and close the connection. The coroutine
// reports its outcome as text through a promise, and the fake server's count of closed peers
// confirms the other half.
TEST_P(ClientAbandon, ServerSeesTheConnectionClosed) {
  Runtime rt;
  FakeOpenAi fake;
  const Abandon how = GetParam().how;
  if (how == Abandon::CancelSend) {
    fake.push(Reply::hang());
  } else {
    // One event at once, the rest far in the future.
    fake.push(Reply::stream({{"data: first\n\n", 0ms}, {"data: late\n\n", 30s}}));
  }
  // Far longer than the test's 5 s waits, so that a time limit can't be mistaken for the
  // cancellation.
  Client client = make_client(rt, {.total_timeout = 60s});

  asio::cancellation_signal signal;
  // Expires at the end of time, so only cancel() can open it.
  asio::steady_timer gate(rt.io(), asio::steady_timer::time_point::max());
  std::promise<std::string> outcome;
  std::promise<void> first_chunk;
  // A named lambda: the coroutine refers to its captures until it ends.
  auto walk_away = [&]() -> asio::awaitable<std::string> {
        auto resp = co_await client.send(post(fake.url()));
        if (!resp) co_return "send: " + resp.error().message;
        auto c = co_await resp->next_chunk();
        // Set before the chunk is checked, so a failed read still wakes the test thread, and the
        // outcome text then tells what went wrong.
        first_chunk.set_value();
        if (!c || !*c) co_return "no first chunk";
        if (how == Abandon::DropResponse) {
          // as_tuple turns the timer's cancellation into an ordinary result; otherwise it would
          // throw and the outcome would read "exception".
          co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));  // until the test opens it
          // The response now belongs to a local that is destroyed as the coroutine leaves, while
          // the late event is still pending. No cancellation is sent in this case.
          ClientResponse gone = std::move(*resp);
          co_return "dropped";
        }
        if (how == Abandon::CancelReadAll) {
          auto all = co_await resp->read_all();
          co_return all ? "read_all: body" : "read_all: " + all.error().message;
        }
        auto next = co_await resp->next_chunk();
        co_return next ? "next_chunk: chunk" : "next_chunk: " + next.error().message;
      };
  // The slot bound to the completion handler is where co_spawn looks for cancellation, so
  // signal.emit reaches whichever operation the coroutine is awaiting.
  asio::co_spawn(
      rt.io(), walk_away(),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::string s) {
        // Matches none of the expected texts, so an escaped exception fails the checks below
        // instead of going unnoticed.
        if (e) s = "exception";
        outcome.set_value(s);
      }));

  if (how == Abandon::CancelSend) {
    // The request has arrived and gets no answer, so the cancellation strikes during the wait for
    // the head, not while connecting.
    ASSERT_TRUE(fake.wait_for_requests(1, 5s));
  } else {
    ASSERT_EQ(first_chunk.get_future().wait_for(5s), std::future_status::ready);
  }
  // The connection must still be open here, or the close seen at the end would not be due to the
  // abandonment.
  ASSERT_EQ(fake.peer_closed(), 0u);
  // Signals and timers are not thread-safe: act on the runtime.
  if (how == Abandon::DropResponse) asio::post(rt.io(), [&] { gate.cancel(); });
  else asio::post(rt.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
  // The promise keeps its value, so asking for the future after the action has been posted loses
  // nothing.
  auto fut = outcome.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  std::string result = fut.get();
  // rfind(text, 0) == 0 tests for a prefix, so the cancelled cases accept whatever follows
  // "request cancelled".
  switch (how) {
    case Abandon::CancelSend: EXPECT_EQ(result.rfind("send: request cancelled", 0), 0u) << result; break;
    case Abandon::CancelNextChunk: EXPECT_EQ(result.rfind("next_chunk: request cancelled", 0), 0u) << result; break;
    case Abandon::CancelReadAll: EXPECT_EQ(result.rfind("read_all: request cancelled", 0), 0u) << result; break;
    case Abandon::DropResponse: EXPECT_EQ(result, "dropped"); break;
  }
  EXPECT_TRUE(fake.wait_for_peer_closed(1, 5s));
}

// CancelReadAll: read_all waits while the late event is far away, then is cancelled.
INSTANTIATE_TEST_SUITE_P(Ways, ClientAbandon,
                         ::testing::Values(AbandonCase{"CancelSend", Abandon::CancelSend},
                                           AbandonCase{"CancelNextChunk", Abandon::CancelNextChunk},
                                           AbandonCase{"CancelReadAll", Abandon::CancelReadAll},
                                           AbandonCase{"DropResponse", Abandon::DropResponse}),
                         testing_support::CaseName{});

// Only the first request is told to hang. After it is cancelled, the same client must complete a
// second exchange, which shows that one cancelled transfer leaves no damage in shared state.
TEST(Client, AbandonedTransferLeavesTheClientUsable) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(Reply::hang());
  Client client = make_client(rt, {.total_timeout = 60s});
  asio::cancellation_signal signal;
  std::promise<bool> failed;
  // Reduces the send to a flag that is true when it failed; the handler also counts an exception
  // as a failure.
  auto send_fails = [&]() -> asio::awaitable<bool> { co_return !(co_await client.send(post(fake.url()))).has_value(); };
  asio::co_spawn(
      rt.io(), send_fails(),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool f) { failed.set_value(e || f); }));
  ASSERT_TRUE(fake.wait_for_requests(1, 5s));
  asio::post(rt.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());

  auto [resp, body] = rt.run(exchange(client, post(fake.url())));
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(resp->status(), 200u);
}

TEST(Client, RefusedConnectionIsAConnectError) {
  Runtime rt;
  Client client = make_client(rt, {.total_timeout = 5s, .connect_timeout = 2s});
  // Port 1 on loopback is expected to have no listener, so the connection is refused at once and
  // neither time limit comes into play.
  auto resp = rt.run(client.send(post("http://127.0.0.1:1/v1/chat/completions")));
  ASSERT_FALSE(resp.has_value());
  const auto& e = resp.error();
  EXPECT_EQ(e.message, "error sending request for url (http://127.0.0.1:1/v1/chat/completions)");
  EXPECT_TRUE(e.is_connect);
  EXPECT_FALSE(e.is_timeout);
  EXPECT_FALSE(e.is_body);
  EXPECT_FALSE(e.is_builder);
  // Causes run from general to specific: first the kind of failure, then the detail with address
  // and port. The detail is only searched for its stable part.
  ASSERT_EQ(e.causes.size(), 2u);
  EXPECT_EQ(e.causes[0], "Couldn't connect to server");
  EXPECT_NE(e.causes[1].find("127.0.0.1 port 1"), std::string::npos) << e.causes[1];
  // The chain is the message followed by its causes in order, joined by arrows.
  EXPECT_EQ(error::error_chain(e), e.message + " → " + e.causes[0] + " → " + e.causes[1]);
}

TEST(Client, SilentServerHitsTheTotalLimit) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(Reply::hang());
  // The only limit set here, so the failure must be a timeout even though the connection itself
  // succeeded.
  Client client = make_client(rt, {.total_timeout = 1s});
  auto resp = rt.run(client.send(post(fake.url())));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().is_timeout);
  EXPECT_FALSE(resp.error().is_connect);  // the connection was made
  EXPECT_FALSE(resp.error().is_body);
  EXPECT_EQ(resp.error().causes.at(0), "Timeout was reached");
  EXPECT_TRUE(fake.wait_for_peer_closed(1, 5s));
}

// The head limit ends a wait for the head, and only that wait: a body that takes longer
// than the limit once the head is in is read to its end.
TEST(Client, HeadLimitBoundsTheWaitForTheHeadOnly) {
  Runtime rt;
  FakeOpenAi fake;
  Client client = make_client(rt, {.total_timeout = 60s});
  // Gives one request its own limits in place of the client's 60 s. The zero total doesn't mean an
  // instant timeout: the second answer below takes over 1.5 s and must still succeed.
  auto with_head_limit = [&] {
    OutboundRequest req = post(fake.url());
    req.total_timeout = 0ms;
    req.head_timeout = 1s;
    return req;
  };

  fake.push(Reply::hang());
  auto late = rt.run(client.send(with_head_limit()));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is_timeout);
  EXPECT_FALSE(late.error().is_body);
  EXPECT_EQ(late.error().message, "error sending request for url (" + fake.url() + ")");
  // The head limit has its own cause text with the limit in it, which sets it apart from the
  // "Timeout was reached" of the total limit.
  EXPECT_EQ(late.error().causes, std::vector<std::string>{"no answer within 1s"});
  EXPECT_TRUE(fake.wait_for_peer_closed(1, 5s));

  // The head and first event come at once, then a gap of 1500 ms exceeds the 1 s head limit. A
  // limit still running after the head would cut the body off after the first event.
  fake.push(Reply::stream({{"data: a\n\n", 0ms}, {"data: b\n\n", 1500ms}, {"data: [DONE]\n\n", 0ms}}));
  auto slow_body = rt.run([&]() -> asio::awaitable<std::pair<SendResult, Drained>> {
    auto r = co_await client.send(with_head_limit());
    Drained d;
    if (r) d = co_await drain(*r);
    // The send result travels out beside the drained body, so the checks can tell a failed head
    // from a failed body.
    co_return std::pair{std::move(r), std::move(d)};
  }());
  ASSERT_TRUE(slow_body.first.has_value()) << slow_body.first.error().message;
  EXPECT_FALSE(slow_body.second.error.has_value()) << slow_body.second.error->message;
  EXPECT_EQ(slow_body.second.bytes, "data: a\n\ndata: b\n\ndata: [DONE]\n\n");
}

/// A loopback listener that takes no more connections: its accept queue is full, so
/// a further SYN goes unanswered.
class FullListener {
 public:
  // Binds to port 0 so that the kernel picks a free port, then reads it back with getsockname
  // before the fillers connect to it.
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port_ = ntohs(a.sin_port);
    // On Linux a backlog of 0 still queues one connection, so four attempts are more than enough
    // to fill it. They are non-blocking because those that find the queue full would otherwise
    // stall the constructor.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(c, F_SETFL, O_NONBLOCK);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // Kept open for the listener's lifetime: nothing here calls accept, so the queue stays
      // occupied.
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
  std::vector<int> fillers_;
};

TEST(Client, UnansweredConnectHitsTheConnectLimit) {
  Runtime rt;
  FullListener listener;
  // The connect limit is a tenth of the total one, so it ends the attempt first. The error is then
  // both a timeout and a connect failure, unlike the silent server, which accepted the connection.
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
  // Whether the error must also count as a timeout; the other expectations are the same for all
  // cases.
  bool timeout;
};

class ClientBodyFailure : public ::testing::TestWithParam<BodyFailureCase> {};

// Runs each broken body through both ways of reading it, read_all first and then chunk by chunk,
// and expects the same error from either.
TEST_P(ClientBodyFailure, ReadingTheBodyFailsAsABodyError) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(GetParam().reply);
  Client client = make_client(rt, {.total_timeout = 1s});
  for (bool streamed : {false, true}) {
    // The first pass uses the reply queued before the loop; the second needs one of its own.
    if (streamed) fake.push(GetParam().reply);
    auto [resp, err] = rt.run([&]() -> asio::awaitable<std::pair<SendResult, std::optional<error::HttpError>>> {
      auto r = co_await client.send(post(fake.url()));
      // A failed send comes back with no body error, so the check on the head below reports it
      // rather than the body checks.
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
    EXPECT_FALSE(err->is_decode);
    EXPECT_EQ(err->is_timeout, GetParam().timeout);
    // The message is the same for a closed peer and for a time limit; callers tell them apart by
    // is_timeout.
    EXPECT_EQ(err->message, "error reading response body from url (" + fake.url() + ")");
  }
}

// The first case sends 11 of 500 announced bytes and closes. The second sends one event and leaves
// the next for 5 s later, so the client's 1 s total limit strikes in the middle of the body.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ClientBodyFailure,
    ::testing::Values(BodyFailureCase{"PeerClosesMidBody", Reply::close_mid_body(R"({"partial":)", 500), false},
                      BodyFailureCase{"TotalLimitMidBody",
                                      Reply::stream({{"data: a\n\n", 0ms}, {"data: b\n\n", 5s}}), true}),
    testing_support::CaseName{});

struct BuilderCase {
  const char* name;
  // Empty means the fake server's own valid URL, which leaves the headers as the only thing wrong
  // with the request.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ClientBuilder : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(ClientBuilder, MalformedRequestFailsWithoutTraffic) {
  Runtime rt;
  FakeOpenAi fake;
  Client client = make_client(rt);
  OutboundRequest req = post(GetParam().url.empty() ? fake.url() : GetParam().url);
  for (const auto& h : GetParam().headers) req.headers.push_back(h);
  auto resp = rt.run(client.send(std::move(req)));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().is_builder);
  EXPECT_FALSE(resp.error().is_connect);
  EXPECT_EQ(resp.error().message.rfind("error building request for url (", 0), 0u);
  EXPECT_FALSE(resp.error().causes.empty());
  // No connection at all: the request was refused before anything was opened, which matters most
  // for the header cases, whose URL does lead to a live server.
  EXPECT_EQ(fake.connections(), 0u);
}

// Three cases break the URL and two break a header. "NoScheme" looks like a usable address but
// must not have a scheme guessed for it.
INSTANTIATE_TEST_SUITE_P(
    Requests, ClientBuilder,
    ::testing::Values(BuilderCase{"NotAUrl", "not a url", {}},
                      BuilderCase{"NoScheme", "127.0.0.1:8081/v1/chat/completions", {}},
                      BuilderCase{"OtherScheme", "ftp://127.0.0.1/file", {}},
                      // A line break in a value would smuggle in another header.
                      BuilderCase{"HeaderValueWithLineBreak", "", {{"x-a", "1\r\nx-b: 2"}}},
                      BuilderCase{"HeaderNameWithBlank", "", {{"x a", "1"}}}),
    testing_support::CaseName{});

}  // namespace
}  // namespace quellmir::http
