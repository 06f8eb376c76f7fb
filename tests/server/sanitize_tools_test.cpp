// server.sanitize-tools through the whole proxy: strict names and one copy of each tool go
// upstream, earlier turns renamed alike, and the client gets its own names back, in whole
// answers and in streams; off, tools go as sent.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/proxy_harness.hpp"
#include "support/fake_openai.hpp"
#include "types/json.hpp"

namespace quellmir::server {
namespace {

using testing::ProxyHarness;
using testing::test_config;
using testing_support::FakeOpenAi;
using FakeReply = testing_support::Reply;

const std::string kTool = R"({"type":"function","function":{"name":"fs.read","parameters":{"type":"object"}}})";

std::string request_body(bool stream) {
  return R"({"model":"gpt-test","messages":[)"
         R"({"role":"user","content":"explain the design of the reader"},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c0","type":"function","function":{"name":"fs.read","arguments":"{}"}}]},)"
         R"({"role":"tool","tool_call_id":"c0","content":"text"}],)"
         R"("tools":[)" + kTool + "," + kTool + "]" + (stream ? R"(,"stream":true)" : "") + "}";
}

const std::string kAnswer =
    R"({"id":"x","object":"chat.completion","created":1,"model":"gpt-test","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"fs_read","arguments":"{}"}}]},)"
    R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

const std::string kFirstDelta =
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"fs_read","arguments":""}}]}}]})";
const std::string kNextDelta =
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})";

std::string restored(std::string s) {
  for (auto at = s.find("\"fs_read\""); at != std::string::npos; at = s.find("\"fs_read\"", at)) {
    s.replace(at, 9, "\"fs.read\"");
  }
  return s;
}

struct Case {
  const char* name;
  bool sanitize;
  bool stream;
};

class SanitizeTools : public ::testing::TestWithParam<Case> {};

TEST_P(SanitizeTools, UpstreamSeesStrictNamesClientSeesItsOwn) {
  const Case& c = GetParam();
  FakeOpenAi upstream(c.stream ? FakeReply::sse({kFirstDelta, kNextDelta, "[DONE]"}) : FakeReply::json(kAnswer));
  testing_support::RefusingPort local;
  config::Config cfg = test_config(upstream.url("/v1"), local.url("/v1/chat/completions"));
  cfg.server.sanitize_tools = c.sanitize;
  ProxyHarness proxy(cfg);

  const auto reply = proxy.chat(request_body(c.stream));
  ASSERT_EQ(reply.status, 200u) << reply.body;

  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto sent = types::read_request(seen[0].body);
  ASSERT_TRUE(sent.has_value()) << seen[0].body;
  ASSERT_TRUE(sent->tools.has_value());
  std::vector<std::string> tool_names;
  for (const auto& t : *sent->tools) tool_names.push_back(t.function->name);
  const std::string earlier = (*sent->messages[1].tool_calls)[0].function.name;
  if (c.sanitize) {
    EXPECT_EQ(tool_names, std::vector<std::string>{"fs_read"});
    EXPECT_EQ(earlier, "fs_read");
  } else {
    EXPECT_EQ(tool_names, (std::vector<std::string>{"fs.read", "fs.read"}));
    EXPECT_EQ(earlier, "fs.read");
  }

  const std::string as_sent = c.stream ? "data: " + kFirstDelta + "\n\ndata: " + kNextDelta + "\n\ndata: [DONE]\n\n" : kAnswer;
  EXPECT_EQ(reply.body, c.sanitize ? restored(as_sent) : as_sent);
}

INSTANTIATE_TEST_SUITE_P(Paths, SanitizeTools,
                         ::testing::Values(Case{"WholeAnswer", true, false}, Case{"Stream", true, true},
                                           Case{"OffWholeAnswer", false, false}, Case{"OffStream", false, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace quellmir::server
