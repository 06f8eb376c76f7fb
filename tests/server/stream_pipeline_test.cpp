// Streamed requests with and without routing.process-streams, through the whole proxy:
// where each request went (upstream or local model, with which body and headers), what
// the client received, and what was counted.

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/proxy_harness.hpp"
#include "types/json.hpp"

namespace quellmir::server {
namespace {

using testing::ProxyHarness;
using testing::RefusingPort;
using testing::test_config;
using testing_support::FakeOpenAi;
using FakeReply = testing_support::Reply;

std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

std::string delta(std::string_view text) {
  return R"({"choices":[{"index":0,"delta":{"content":")" + std::string(text) + R"("}}]})";
}

const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})";

// 21 lines that the keyword classifier sends upstream ("design" → ARCHITECTURE), as JSON text.
std::string long_design_json() {
  std::string text;
  for (int i = 1; i <= 60; ++i) text += (i > 1 ? "\\n" : "") + ("[INFO] design line " + std::to_string(i));
  return text;
}

std::string stream_body(std::string_view model, std::string_view user_text) {
  return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" +
         std::string(user_text) + R"("}],"stream":true,"tools":[{"type":"function","function":{"name":"run"}}]})";
}

enum class Local { Answers, Refuses, Fails };
enum class Went { Upstream, Local };

struct Case {
  const char* name;
  bool process_streams;
  std::string body;
  bool bypass;
  Local local;
  Went went;
  bool compressed;   // the user message arrived cut to its first lines
  bool classified;   // the local model was asked for a verdict
};

std::vector<Case> cases() {
  const std::string design = stream_body("gpt-test", long_design_json());
  const std::string shell = stream_body("gpt-test", "ls -la src");
  return {
      {"OffRelaysTheRequestAsItCame", false, design, false, Local::Answers, Went::Upstream, false, false},
      {"OnRemoteRouteIsCompressed", true, design, false, Local::Answers, Went::Upstream, true, true},
      {"OnBypassHeaderGoesStraightThrough", true, design, true, Local::Answers, Went::Upstream, false,
       false},
      {"OnLocalModelNamedGoesStraightToIt", true, stream_body("local-test-model", "ls -la src"), false,
       Local::Answers, Went::Local, false, false},
      {"OnLocalOnlyIsStreamedByTheLocalModel", true, shell, false, Local::Answers, Went::Local, false, true},
      {"OnLocalOnlyWithTheLocalModelRefusingGoesUpstream", true, shell, false, Local::Refuses,
       Went::Upstream, false, false},
      {"OnLocalOnlyWithTheLocalModelFailingGoesUpstream", true, shell, false, Local::Fails, Went::Upstream,
       false, true},
  };
}

class StreamPipeline : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(StreamPipeline, GoesWhereTheRouteSays) {
  const Case& c = std::get<0>(GetParam());
  const bool h2 = std::get<1>(GetParam());
  FakeOpenAi upstream(FakeReply::sse({delta("from upstream"), kUsage, "[DONE]"}));
  FakeOpenAi local(FakeReply::sse({delta("from local"), kUsage, "[DONE]"}));
  RefusingPort refusing;
  const bool shell = c.body.find("ls -la") != std::string::npos;
  if (c.local == Local::Answers && c.classified) {
    const char* verdict = shell ? R"({\"intent\":\"SHELL\",\"confidence\":0.95,\"reasoning\":\"r\"})"
                                : R"({\"intent\":\"ARCHITECTURE\",\"confidence\":0.95,\"reasoning\":\"r\"})";
    local.push(FakeReply::json(std::string(R"({"id":"v","object":"chat.completion","created":1,"model":"m",)") +
                               R"("choices":[{"index":0,"message":{"role":"assistant","content":")" + verdict +
                               R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"));
  }
  if (c.local == Local::Fails) local.set_default(FakeReply::text(503, "down"));
  config::Config cfg = test_config(upstream.url("/v1"), c.local == Local::Refuses
                                                            ? refusing.url("/v1/chat/completions")
                                                            : local.url("/v1/chat/completions"));
  cfg.routing.process_streams = c.process_streams;
  ProxyHarness proxy(cfg);
  log::Capture cap("quellmir::server=info");

  std::vector<std::pair<std::string, std::string>> headers = {{"authorization", "Bearer sk-1"}};
  if (c.bypass) headers.emplace_back("x-quellmir-bypass", "true");
  std::string h1_headers;
  for (const auto& [name, value] : headers) h1_headers += name + ": " + value + "\r\n";
  const auto reply = h2 ? testing::chat_h2(proxy.port(), c.body, headers) : proxy.chat(c.body, h1_headers);

  EXPECT_EQ(reply.status, 200u);
  if (!h2) {
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  }
  // The usage event the client did not ask for is counted, not passed on.
  EXPECT_EQ(reply.body, sse({delta(c.went == Went::Local ? "from local" : "from upstream"), "[DONE]"}));

  const auto to_upstream = upstream.requests();
  auto to_local = local.requests();
  if (c.classified) {
    ASSERT_FALSE(to_local.empty());
    EXPECT_EQ(to_local.front().body.find("\"stream\":true"), std::string::npos) << "a verdict, not a stream";
    to_local.erase(to_local.begin());
  }
  const auto& went = c.went == Went::Local ? to_local : to_upstream;
  ASSERT_EQ(went.size(), 1u);
  // A local model that failed was asked once for the stream before the upstream was.
  const std::size_t tried_first = c.local == Local::Fails ? 1u : 0u;
  EXPECT_EQ((c.went == Went::Local ? to_upstream : to_local).size(), tried_first);
  const auto sent = types::read_request(went[0].body);
  ASSERT_TRUE(sent.has_value()) << went[0].body;
  EXPECT_EQ(sent->stream, true);
  EXPECT_EQ(sent->stream_options->include_usage, true);
  ASSERT_TRUE(sent->tools.has_value()) << "every member goes out";
  const std::string text = types::content_text(sent->messages[0].content);
  EXPECT_EQ(text.find("[\u2026 10 lines of the log cut \u2026]") != std::string::npos, c.compressed) << text;
  if (c.went == Went::Local) {
    EXPECT_EQ(sent->model, "local-test-model");
    EXPECT_FALSE(went[0].header("authorization").has_value());
  } else {
    EXPECT_EQ(sent->model, "gpt-test");
    EXPECT_EQ(went[0].header("authorization"), "Bearer sk-1");
  }

  const ProxyStats s = proxy.stats();
  const bool local_route = shell && c.process_streams && !c.bypass &&
                           c.body.find("local-test-model") == std::string::npos;
  EXPECT_EQ(s.local_requests, local_route ? 1u : 0u);
  if (c.went == Went::Local) {
    EXPECT_EQ(s.llm_stream_requests, 1u);
    EXPECT_EQ(s.llm_stream_input_tokens, 5u);
  } else {
    EXPECT_EQ(s.remote_stream_requests, 1u);
    EXPECT_EQ(s.remote_stream_input_tokens, 5u);
  }
  const auto lines = cap.messages("quellmir::server");
  const bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Local answer failed, streaming from upstream: ");
  });
  EXPECT_EQ(warned, local_route && c.went == Went::Upstream);
}

std::string row_name(const ::testing::TestParamInfo<std::tuple<Case, bool>>& row) {
  return std::string(std::get<0>(row.param).name) + (std::get<1>(row.param) ? "Http2" : "Http1");
}

INSTANTIATE_TEST_SUITE_P(Table, StreamPipeline,
                         ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Bool()), row_name);


}  // namespace
}  // namespace quellmir::server
