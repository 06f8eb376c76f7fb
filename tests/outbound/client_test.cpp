// The outbound client against the fake server on loopback: answers, bodies, streams
// with back-pressure and concurrent callers.

#include "outbound/client.hpp"

#include <set>
#include <thread>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "outbound/client_test_helpers.hpp"
#include "support/fake_openai.hpp"

namespace quellmir::http {
namespace {

using namespace client_test;
using testing_support::FakeOpenAi;
using testing_support::Reply;
using tcp = asio::ip::tcp;

TEST(ReasonPhrase, StandardPhrasesAndStatusLines) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(599), "");
}

TEST(Client, AnswerStatusHeadersAndBodyAreReported) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(Reply::json(R"({"error":"busy"})", 503).with_header("x-request-id", "req-1").with_header("X-Multi", "a")
                .with_header("x-multi", "b"));
  fake.push(Reply::completion("second"));
  Client client = make_client(rt, {.total_timeout = 5s});

  OutboundRequest req = post(fake.url(), R"({"model":"m","messages":[]})");
  req.headers.emplace_back("authorization", "");
  req.headers.emplace_back("x-trace", "abc");
  auto [resp, body] = rt.run(exchange(client, std::move(req)));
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
  EXPECT_EQ(fake.connections(), 1u);

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, R"({"model":"m","messages":[]})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "");  // sent, with an empty value
  EXPECT_EQ(seen[0].header("x-trace"), "abc");
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  EXPECT_EQ(seen[1].target, "/other");
}

TEST(Client, RequestWithoutContentTypeGetsNoneAdded) {
  Runtime rt;
  FakeOpenAi fake;
  Client client = make_client(rt);
  OutboundRequest req;
  req.url = fake.url();
  req.body = "raw";
  auto [resp, body] = rt.run(exchange(client, std::move(req)));
  ASSERT_TRUE(body.has_value());
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
  EXPECT_EQ(seen[0].header("content-length"), "3");
}

TEST(Client, LargeBodiesTravelIntactBothWays) {
  Runtime rt;
  FakeOpenAi fake;
  // ~2 MB of JSON each way, with every byte value that JSON text can carry.
  std::string up = R"({"model":"m","messages":[)";
  for (int i = 0; up.size() < 2'000'000; ++i)
    up += fmt::format(R"({}{{"role":"user","content":"line {} \u00e9\u4e2d \"q\" \\ {}"}})", i ? "," : "", i,
                      std::string(40, char('a' + i % 26)));
  up += "]}";
  std::string down = R"({"data":")" + std::string(2'100'000, 'z') + R"("})";
  down[1000] = '\xc3';
  down[1001] = '\xa9';
  fake.push(Reply::json(down));
  Client client = make_client(rt, {.total_timeout = 10s});

  auto [resp, body] = rt.run(exchange(client, post(fake.url(), up)));
  ASSERT_TRUE(body.has_value()) << body.error().message;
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
    co_return std::tuple{resp->status(), resp->header("content-type"), std::move(d), again && !*again};
  }());
  auto& [status, ctype, drained, ended_again] = out;
  EXPECT_EQ(status, 200u);
  EXPECT_FALSE(drained.error.has_value());
  EXPECT_EQ(drained.bytes, expected);
  EXPECT_GE(drained.chunks, 2u);  // the delays split the events
  EXPECT_TRUE(ended_again);
}

// try_next_chunk hands out nothing while the transfer goes on, and once it has ended
// what next_chunk would: the rest of the body, then the end or the failure.
TEST(Client, PiecesAreAtHandOnlyOnceTheTransferHasEnded) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(Reply::sse({R"({"n":0})", R"({"n":1})", R"({"n":2})"}, 30ms));
  fake.push(Reply::close_mid_body("partial body", 100));
  Client client = make_client(rt, {.total_timeout = 5s});

  struct Seen {
    bool nothing_while_going = false;
    std::vector<std::string> outcomes;
  };
  // Waits (bounded) for the transfer to end, then takes what is at hand.
  auto take = [&](bool look_early) -> asio::awaitable<Seen> {
    auto resp = co_await client.send(post(fake.url()));
    if (!resp) throw std::runtime_error(resp.error().message);
    Seen s;
    // (The events come 30 ms apart: right after the head, the transfer still goes on.)
    if (look_early) s.nothing_while_going = !resp->try_next_chunk().has_value();
    std::optional<std::expected<std::optional<std::string>, error::HttpError>> got;
    for (int i = 0; i < 2000 && !(got = resp->try_next_chunk()); ++i) co_await sleep_for(1ms);
    for (int i = 0; i < 3 && got; ++i, got = resp->try_next_chunk()) {
      if (!*got) s.outcomes.push_back("error: " + got->error().message);
      else if (!**got) s.outcomes.push_back("end");
      else s.outcomes.push_back(***got);
    }
    co_return s;
  };
  const Seen whole = rt.run(take(true));
  EXPECT_TRUE(whole.nothing_while_going);
  EXPECT_EQ(whole.outcomes, (std::vector<std::string>{
                                "data: {\"n\":0}\n\ndata: {\"n\":1}\n\ndata: {\"n\":2}\n\n", "end", "end"}));
  const Seen broken = rt.run(take(false));
  ASSERT_EQ(broken.outcomes.size(), 3u);
  EXPECT_EQ(broken.outcomes[0], "partial body");
  EXPECT_TRUE(broken.outcomes[1].starts_with("error: error reading response body")) << broken.outcomes[1];
  EXPECT_EQ(broken.outcomes[2], broken.outcomes[1]);
}

TEST(Client, SlowConsumerKeepsTheBufferBounded) {
  Runtime rt;
  FakeOpenAi fake;
  // 6 MB written as fast as the socket takes it.
  std::vector<Reply::Chunk> chunks;
  std::string expected;
  for (int i = 0; i < 96; ++i) {
    std::string c(64 * 1024, char('A' + i % 26));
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
  Seen seen = rt.run([&]() -> asio::awaitable<Seen> {
    auto resp = co_await client.send(post(fake.url()));
    if (!resp) throw std::runtime_error(resp.error().message);
    Seen s;
    // Pull nothing until the transfer has had to pause (bounded wait).
    for (int i = 0; i < 2000 && resp->pauses() == 0; ++i) co_await sleep_for(1ms);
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
      if (s.drained.chunks % 16 == 0) co_await sleep_for(1ms);
    }
    s.peak = resp->peak_buffered();
    co_return s;
  }(), 30s);

  EXPECT_GT(seen.pauses_before_first_pull, 0u);
  EXPECT_FALSE(seen.drained.error.has_value()) << seen.drained.error->message;
  EXPECT_TRUE(seen.drained.bytes == expected);
  EXPECT_LE(seen.peak, kStreamBufferLimit);
  EXPECT_GT(seen.peak, 0u);
}

TEST(Client, BodyStillGoingOutWhenTheAnswerStartsArrivesWhole) {
  // A server that sends its answer's head before reading the request body, then
  // reports what it read in the body of the answer. The client lets go of its copy of
  // the request body once the head is in, but only when the body has all gone out:
  // here most of it has not, and must still arrive intact.
  Runtime rt;
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned port = acceptor.local_endpoint().port();
  std::string up(4'000'000, '\0');
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = char('a' + (i * 7 + i / 4093) % 26);
  std::string read_by_server;
  // Ends once the client has gone, whatever happened.
  std::jthread server([&] {
    tcp::socket s(server_io);
    boost::system::error_code ec;
    acceptor.accept(s, ec);
    if (ec) return;
    asio::streambuf in;
    const std::size_t head_end = asio::read_until(s, in, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + head_end);
    in.consume(head_end);
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos) return;
    const std::size_t length = std::stoul(head.substr(at + 16));
    asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n"
                                                 "transfer-encoding: chunked\r\n\r\n")), ec);
    if (ec) return;
    read_by_server.assign(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    read_by_server.resize(length);
    const std::size_t had = in.size();
    if (had < length) asio::read(s, asio::buffer(read_by_server.data() + had, length - had), ec);
    if (ec) return;
    const std::string report = fmt::format("read {} bytes", length);
    asio::write(s, asio::buffer(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", report.size(), report)), ec);
  });
  Client client = make_client(rt, {.total_timeout = 20s});

  auto [resp, body] = rt.run(exchange(client, post(fmt::format("http://127.0.0.1:{}/v1", port), up)), 30s);
  server.join();
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(resp->status(), 200u);
  EXPECT_EQ(*body, fmt::format("read {} bytes", up.size()));
  EXPECT_TRUE(read_by_server == up);
}

/// How a caller walks away from a transfer that is still running.
TEST(Client, SeveralEnginesTakeRequestsInTurnEachWithItsOwnPool) {
  Runtime rt(2);
  FakeOpenAi fake;
  Client client = make_client(rt, {.total_timeout = 5s, .engines = 3});
  EXPECT_EQ(client.settings().engines, 3u);
  for (int i = 0; i < 6; ++i) {
    auto [resp, body] = rt.run(exchange(client, post(fake.url(), fmt::format(R"({{"id":{}}})", i))));
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(resp->status(), 200u);
  }
  // One connection per engine, each reused on its second turn.
  EXPECT_EQ(fake.connections(), 3u);
  ASSERT_EQ(fake.requests().size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fake.requests()[i].body, fmt::format(R"({{"id":{}}})", i));
}

TEST(Client, EnginesOnSeveralContextsCarryEachRequestOnTheCallersOwn) {
  // One engine per worker io_context: a caller's requests stay on its own worker's
  // engine (one pooled connection each), and a caller from elsewhere takes them in turn.
  Runtime first;
  Runtime second;
  Runtime elsewhere;
  FakeOpenAi fake;
  auto workers = Executors::per_worker({first.executor(), second.executor()});
  ASSERT_TRUE(workers.has_value());
  auto client = Client::create(*workers, {.total_timeout = 5s});
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->settings().engines, 2u);
  auto round = [&](Runtime& rt, int n) {
    for (int i = 0; i < n; ++i) {
      auto [resp, body] = rt.run(exchange(*client, post(fake.url())));
      ASSERT_TRUE(body.has_value()) << body.error().message;
      EXPECT_EQ(resp->status(), 200u);
    }
  };
  round(first, 4);
  EXPECT_EQ(fake.connections(), 1u);
  round(second, 4);
  EXPECT_EQ(fake.connections(), 2u);
  round(first, 2);
  EXPECT_EQ(fake.connections(), 2u);
  round(elsewhere, 2);
  EXPECT_EQ(fake.connections(), 2u);
  EXPECT_EQ(fake.requests().size(), 12u);
}

TEST(Executors, AnEmptyWorkerListIsRefused) {
  EXPECT_FALSE(Executors::per_worker({}).has_value());
  Runtime rt;
  const auto one = Executors::per_worker({rt.executor()});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->all().size(), 1u);
}

class ClientEngines : public ::testing::TestWithParam<unsigned> {};
INSTANTIATE_TEST_SUITE_P(Table, ClientEngines, ::testing::Values(1u, 3u));

TEST_P(ClientEngines, ConcurrentRequestsFromSeveralThreads) {
  // The client lives on one runtime; callers run on three others.
  Runtime home;
  FakeOpenAi fake;
  Client client = make_client(home, {.total_timeout = 20s, .engines = GetParam()});
  constexpr int kCallers = 3;
  constexpr int kPerCaller = 40;
  constexpr int kInFlight = 10;

  struct Caller {
    Runtime rt;
    int next = 0;  // touched only on rt's thread
    int ok = 0;
  };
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
              int id = me.next++;
              auto [resp, body] = co_await exchange(cl, post(url, fmt::format(R"({{"id":"{}-{}"}})", who, id)));
              if (body && resp->status() == 200 && body->find("fake model") != std::string::npos) ++me.ok;
            }
          }(caller, client, fake.url(), c),
          asio::use_future));
  }
  for (auto& f : workers) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  for (auto& caller : callers) EXPECT_EQ(caller->ok, kPerCaller);
  std::set<std::string> bodies;
  for (const auto& r : fake.requests()) bodies.insert(r.body);
  EXPECT_EQ(bodies.size(), std::size_t(kCallers * kPerCaller));
}

}  // namespace
}  // namespace quellmir::http
