// The end of serving through the real program: SIGTERM or SIGINT drains what is in
// flight, cuts what outlasts the drain limit, and a second signal ends it at once.

#include <signal.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inbound/h2_frames.hpp"
#include "stress/proxy_process.hpp"
#include "support/case_name.hpp"
#include "support/fake_openai.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "integration/proxy_child.hpp"

namespace quellmir {
namespace {

using namespace std::chrono_literals;
using http::testing::RawClient;
using integration::Proxy;
using testing_support::FakeOpenAi;
using testing_support::Reply;
using testing_support::SpawnOptions;
using testing_support::Subprocess;
using testing_support::TempDir;

constexpr auto kBound = integration::kBound;

std::string chat(bool stream) {
  return http::testing::post_text("/v1/chat/completions", stress::chat_body("gpt-test", "hello", stream),
                                  "content-type: application/json\r\n");
}

// `count` events of one token each, `gap` apart, then [DONE].
Reply events(int count, std::chrono::milliseconds gap) {
  std::vector<std::string> payloads;
  for (int i = 0; i < count; ++i) {
    payloads.push_back(R"({"choices":[{"index":0,"delta":{"content":"t)" + std::to_string(i) + R"("}}]})");
  }
  payloads.emplace_back("[DONE]");
  return Reply::sse(payloads, gap);
}

enum class Work { None, Whole, ShortStream, LongStream };

struct ShutdownCase {
  const char* name;
  Work work;
  unsigned drain_secs;
  bool second_signal;
  int exit_code;
  std::string_view completion_line;  // empty: none is written
};

class Shutdown : public testing::TestWithParam<ShutdownCase> {};

TEST_P(Shutdown, DrainsThenExits) {
  const ShutdownCase& c = GetParam();
  FakeOpenAi upstream;
  switch (c.work) {
    case Work::None: break;
    // Long enough that the signal, and a request after it, come while it is in flight.
    case Work::Whole: upstream.set_default(std::move(Reply::completion("done")).with_head_delay(4000ms)); break;
    case Work::ShortStream: upstream.set_default(events(4, 400ms)); break;
    case Work::LongStream: upstream.set_default(events(200, 500ms)); break;
  }
  Proxy proxy(upstream, "  shutdown-drain-secs: " + std::to_string(c.drain_secs) + "\n");
  ASSERT_NE(proxy.port(), 0) << proxy.process().out() << proxy.process().err();

  // An idle keep-alive connection that has had one answer.
  RawClient idle(proxy.port());
  const auto first = idle.exchange(http::testing::request_text("GET", "/health"));
  ASSERT_TRUE(first && first->status == 200);

  std::optional<RawClient> busy_client;
  std::string streamed;
  if (c.work != Work::None) {
    RawClient& busy = busy_client.emplace(proxy.port());
    ASSERT_TRUE(busy.send(chat(c.work != Work::Whole)));
    ASSERT_TRUE(upstream.wait_for_requests(1, kBound));
    if (c.work != Work::Whole) {
      // The stream has begun: its head and first event are through.
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      while (streamed.find("data: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        streamed += busy.receive_some(65536, 1s);
      }
      ASSERT_NE(streamed.find("data: "), std::string::npos) << streamed;
    }
  }

  proxy.signal(SIGTERM);
  const std::string draining =
      "Shutting down: draining " + std::to_string(c.work == Work::None ? 1 : 2) + " connections";
  ASSERT_TRUE(proxy.process().wait_for_out(draining, kBound)) << proxy.process().out();

  // No new connection is taken: once the listener has closed, a connect is refused.
  bool refused = false;
  for (const auto deadline = std::chrono::steady_clock::now() + kBound;
       !refused && std::chrono::steady_clock::now() < deadline;) {
    refused = !RawClient(proxy.port()).connected();
  }
  EXPECT_TRUE(refused);

  if (c.second_signal) {
    proxy.signal(SIGINT);
  } else if (c.work == Work::Whole) {
    // A new request on an open keep-alive connection is answered, and closes it.
    const auto late = idle.exchange(http::testing::request_text("GET", "/health"));
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->status, 200u);
    EXPECT_EQ(late->header("connection"), "close");
  }

  const auto status = proxy.process().wait(kBound);
  ASSERT_TRUE(status.has_value()) << "still running: " << proxy.process().out();
  EXPECT_EQ(status->code, c.exit_code) << proxy.process().out() << proxy.process().err();

  // What the client in flight got.
  switch (c.work) {
    case Work::None: break;
    case Work::Whole: {
      const auto reply = busy_client->read_reply();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 200u);
      EXPECT_NE(reply->body.find("done"), std::string::npos) << reply->body;
      EXPECT_EQ(reply->header("connection"), "close");
      break;
    }
    case Work::ShortStream:
    case Work::LongStream: {
      EXPECT_TRUE(busy_client->wait_closed(kBound, &streamed));
      const bool whole = streamed.find("data: [DONE]") != std::string::npos && streamed.ends_with("0\r\n\r\n");
      const bool told = streamed.find("event: error\ndata: {\"error\":{\"code\":\"SHUTDOWN\"") != std::string::npos;
      if (c.work == Work::ShortStream) {
        EXPECT_TRUE(whole) << streamed;
        EXPECT_FALSE(told) << streamed;
      } else if (!c.second_signal) {
        EXPECT_FALSE(whole) << streamed;
        EXPECT_TRUE(told) << streamed;
      }
      break;
    }
  }
  // Every connection is gone with the process.
  EXPECT_TRUE(idle.wait_closed(kBound));

  const std::string out = proxy.process().out();
  if (c.completion_line.empty()) {
    EXPECT_EQ(out.find("Shutdown complete"), std::string::npos) << out;
  } else {
    EXPECT_NE(out.find(c.completion_line), std::string::npos) << out;
    // The file has every line: it was flushed before the end.
    EXPECT_NE(proxy.log_file().find(c.completion_line), std::string::npos) << proxy.log_file();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Shutdown,
    testing::ValuesIn(std::vector<ShutdownCase>{
        {"Idle", Work::None, 30, false, 0, "Shutdown complete (0 requests finished, 0 cut)"},
        // The request on the idle connection after the signal is finished too.
        {"WholeAnswerInFlight", Work::Whole, 30, false, 0, "Shutdown complete (2 requests finished, 0 cut)"},
        {"StreamEndsInsideTheDrain", Work::ShortStream, 30, false, 0,
         "Shutdown complete (1 requests finished, 0 cut)"},
        {"StreamOutlastsTheDrain", Work::LongStream, 1, false, 0, "Shutdown complete (0 requests finished, 1 cut)"},
        {"SecondSignalEndsAtOnce", Work::LongStream, 30, true, 130, ""},
    }),
    testing_support::CaseName());

// Over h2c the drain is announced with GOAWAY; the connection ends once its streams have.
TEST(ShutdownH2, IdleConnectionGetsGoaway) {
  FakeOpenAi upstream;
  Proxy proxy(upstream);
  ASSERT_NE(proxy.port(), 0) << proxy.process().out() << proxy.process().err();
  http::testing::H2Client client(proxy.port());
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.request(1, "GET", "/health"));
  ASSERT_TRUE(client.await_frame(http::testing::kHeaders, 1, kBound).has_value());

  proxy.signal(SIGTERM);
  const auto goaway = client.await_frame(http::testing::kGoaway, 0, kBound);
  ASSERT_TRUE(goaway.has_value());
  EXPECT_EQ(goaway->u32_at(0) & 0x7fffffffu, 1u);  // the last stream it took
  EXPECT_EQ(goaway->u32_at(4), 0u);                // NO_ERROR
  const auto status = proxy.process().wait(kBound);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(proxy.process().out().find("Shutdown complete (0 requests finished, 0 cut)"), std::string::npos)
      << proxy.process().out();
}

}  // namespace
}  // namespace quellmir
