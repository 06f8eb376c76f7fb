// Request ids: every line logged while a request is served carries that request's id,
// the client's answer names it in `x-quellmir-id`, and the upstream gets it as
// `x-request-id`; over HTTP/1.1 and h2c alike.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/proxy_harness.hpp"
#include "support/fake_openai.hpp"

namespace quellmir::server {
namespace {

using testing::chat_body;
using testing::ProxyHarness;
using testing::test_config;
using testing_support::FakeOpenAi;
using FakeReply = testing_support::Reply;

std::string hex(std::uint64_t id) {
  const auto t = log::request_id_text(id);
  return std::string(t.data(), t.size());
}

class RequestIds : public ::testing::TestWithParam<bool> {};

TEST_P(RequestIds, EveryLineOfARequestCarriesItsIdAndNoOther) {
  const bool h2 = GetParam();
  FakeOpenAi upstream(FakeReply::completion("ok", 3, 1, "gpt-test"));
  testing_support::RefusingPort local;  // classification fails: more lines, from more targets
  ProxyHarness proxy(test_config(upstream.url("/v1"), local.url("/v1/chat/completions")));
  // Routed: intake, classification, its fallback, routing, compression, forwarding.
  const std::string body = chat_body("gpt-test", {"explain the design of this module"});

  log::Capture cap("info");
  std::vector<std::string> answer_ids;
  for (int i = 0; i < 2; ++i) {
    const auto reply = h2 ? testing::chat_h2(proxy.port(), body) : proxy.chat(body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    if (!h2) {
      ASSERT_TRUE(reply.header("x-quellmir-id").has_value());
      answer_ids.push_back(*reply.header("x-quellmir-id"));
    }
  }

  const auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> upstream_ids;
  for (const auto& r : sent) {
    ASSERT_TRUE(r.header("x-request-id").has_value());
    upstream_ids.push_back(*r.header("x-request-id"));
    EXPECT_EQ(upstream_ids.back().size(), 16u);
    EXPECT_EQ(upstream_ids.back().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(upstream_ids[0], upstream_ids[1]);
  if (!h2) {
    EXPECT_EQ(answer_ids, upstream_ids);
  }

  // The requests ran one after the other: the first one's lines, then the second's, each
  // with its own id and only that.
  const auto records = cap.records();
  std::map<std::string, std::vector<std::string>> by_id;
  std::vector<std::string> order;
  for (const auto& r : records) {
    ASSERT_NE(r.request_id, 0u) << r.target << ": " << r.message;
    const std::string id = hex(r.request_id);
    if (order.empty() || order.back() != id) order.push_back(id);
    by_id[id].push_back(r.message);
  }
  EXPECT_EQ(order, upstream_ids);
  ASSERT_EQ(by_id.size(), 2u);
  const auto& first = by_id[upstream_ids[0]];
  ASSERT_GE(first.size(), 5u);
  EXPECT_TRUE(first.front().starts_with("Chat completion request:")) << first.front();
  EXPECT_EQ(by_id[upstream_ids[1]].size(), first.size());
}

INSTANTIATE_TEST_SUITE_P(Protocols, RequestIds, ::testing::Values(false, true),
                         [](const auto& row) { return row.param ? "H2c" : "Http11"; });

}  // namespace
}  // namespace quellmir::server
