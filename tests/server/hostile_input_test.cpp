// The whole proxy against input meant to harm it: credentials in configured URLs must not
// leak, values from outside must not forge log lines, and client-chosen model names must
// not grow the counters without bound.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/metrics.hpp"
#include "server/proxy_harness.hpp"

namespace quellmir::server {
namespace {

using namespace std::chrono_literals;
using testing::chat_body;
using testing::ProxyHarness;
using testing::RefusingPort;
using testing::test_config;
using testing_support::FakeOpenAi;
using FakeReply = testing_support::Reply;

constexpr std::string_view kSecret = "s3cret";

std::vector<std::string> all_messages(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) out.push_back(r.target + ": " + r.message);
  return out;
}

TEST(HostileInput, CredentialsInConfiguredUrlsReachNoClientLogOrStats) {
  log::Capture cap("trace");
  RefusingPort refusing;
  FakeOpenAi local(FakeReply::text(503, "down"));
  const std::string port = std::to_string(refusing.port());
  auto config = test_config("http://user:s3cret@127.0.0.1:" + port + "/v1?api_key=s3cret",
                            "http://:s3cret@127.0.0.1:" + std::to_string(local.port()) +
                                "/v1/chat/completions?token=s3cret");
  ProxyHarness proxy(config);

  const std::string remote = chat_body("gpt-test", {"design a cache"});
  const std::string streamed = chat_body("gpt-test", {"design a cache"}, ",\"stream\":true");
  for (const auto& [body, headers] :
       {std::pair{remote, std::string("x-quellmir-bypass: true\r\n")},
        std::pair{remote, std::string()}, std::pair{streamed, std::string()}}) {
    const auto reply = proxy.chat(body, headers);
    EXPECT_EQ(reply.status, 502u) << reply.body;
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << reply.body;
    // The chat path is appended to the configured path, the query after it.
    EXPECT_NE(reply.body.find("(http://127.0.0.1:" + port + "/v1/chat/completions)"), std::string::npos)
        << reply.body;
  }
  const auto stats = proxy.get("/stats");
  EXPECT_EQ(stats.body.find(kSecret), std::string::npos) << stats.body;

  // The failed stream starts a probe of the port the URL names.
  ASSERT_TRUE(cap.wait_for("TCP probe", 6s));
  const auto messages = all_messages(cap);
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [&](const std::string& m) {
                           return m.find("TCP probe 127.0.0.1:" + port + " \u2192 unreachable") !=
                                  std::string::npos;
                         }),
            messages.end());
  for (const auto& m : messages) EXPECT_EQ(m.find(kSecret), std::string::npos) << m;
}

TEST(HostileInput, ControlCharactersFromOutsideAreEscapedInTheLog) {
  log::Capture cap("trace");
  FakeOpenAi upstream;
  // The local model's error body tries the same as the model name.
  FakeOpenAi local(FakeReply::text(500, "bad\n2025-01-01T00:00:00Z  INFO quellmir: FORGED\x1b[2J"));
  ProxyHarness proxy(test_config(upstream.url("/v1"), local.url("/v1/chat/completions")));

  // JSON escapes: a line feed, a forged line and ESC [2J (clear screen).
  const std::string model =
      R"(x\n2025-01-01T00:00:00Z  INFO quellmir::server: model=FORGED\u001b[2J)";
  const auto reply = proxy.chat(chat_body(model, {"design a cache"}));
  EXPECT_EQ(reply.status, 200u) << reply.body;

  const auto messages = all_messages(cap);
  for (const auto& m : messages) {
    EXPECT_EQ(m.find_first_of("\n\r\x1b"), std::string::npos) << m;
  }
  const auto has = [&](std::string_view needle) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(needle) != std::string::npos; });
  };
  EXPECT_TRUE(has(
      R"(Chat completion request: model="x\n2025-01-01T00:00:00Z  INFO quellmir::server: model=FORGED\u{1b}[2J", messages=1)"));
  EXPECT_TRUE(has(
      R"(LLM request failed: 500 Internal Server Error - "bad\n2025-01-01T00:00:00Z  INFO quellmir: FORGED\u{1b}[2J")"));
}

TEST(HostileInput, ManyLongModelNamesKeepStatsBounded) {
  FakeOpenAi upstream;
  ProxyHarness proxy(test_config(upstream.url("/v1"), "http://127.0.0.1:9/v1/chat/completions"));
  constexpr int kModels = 2000;
  constexpr std::size_t kNameBytes = 1000;
  http::testing::RawClient client(proxy.port());
  for (int i = 0; i < kModels; ++i) {
    std::string name = fmt::format("{:04}", i);
    name.resize(kNameBytes, 'm');
    const std::string body = chat_body(name, {"hi"});
    const auto reply = client.exchange(
        http::testing::post_text("/v1/chat/completions", body,
                                 "content-type: application/json\r\nx-quellmir-bypass: true\r\n"));
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(reply->status, 200u) << i;
  }

  const ProxyStats s = proxy.stats();
  EXPECT_EQ(s.bypass_requests, std::uint64_t{kModels});
  EXPECT_EQ(s.per_model.size(), kMaxModelEntries + 1);
  EXPECT_EQ(s.per_model.at(std::string(kOtherModels)).requests, kModels - kMaxModelEntries);
  for (const auto& [name, entry] : s.per_model) EXPECT_LT(name.size(), kMaxModelLabel + 32) << name;

  // Each entry: a name of at most 256 bytes and its marker, and five counters.
  const auto stats = proxy.get("/stats");
  EXPECT_EQ(stats.status, 200u);
  EXPECT_LT(stats.body.size(), (kMaxModelEntries + 1) * 450);
  EXPECT_NE(
      stats.body.find(fmt::format("\"(other)\":{{\"input_tokens\":{0},\"output_tokens\":{1},"
                                  "\"requests\":{2},",
                                  10 * (kModels - kMaxModelEntries),
                                  5 * (kModels - kMaxModelEntries), kModels - kMaxModelEntries)),
      std::string::npos);
}

// A label value is one quoted string on one line: every control character is escaped.
TEST(HostileInput, MetricLabelValuesEscapeEveryControlCharacter) {
  EXPECT_EQ(escape_label("gpt\"4\\o\n"), "gpt\\\"4\\\\o\\n");
  EXPECT_EQ(escape_label(std::string("a\rb\0c\x1b[2J\x7f", 10)), "a\\\\x0db\\\\x00c\\\\x1b[2J\\\\x7f");
  EXPECT_EQ(escape_label("caf\u00e9"), "caf\u00e9");
}

}  // namespace
}  // namespace quellmir::server
