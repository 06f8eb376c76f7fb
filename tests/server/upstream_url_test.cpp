// The configured upstream and local-model URLs as every path sends to them: the path
// appended to the URL's path, the URL's query kept at the end of each request target,
// and userinfo sent as Basic authorization, never shown.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/proxy_harness.hpp"
#include "support/case_name.hpp"
#include "text/url.hpp"

namespace quellmir::server {
namespace {

using testing::chat_body;
using testing::kLocalModel;
using testing::ProxyHarness;
using testing_support::FakeOpenAi;
using UpstreamReply = testing_support::Reply;
using namespace std::chrono_literals;

TEST(BaseUrl, JoinsPathsAndKeepsTheQueryLast) {
  struct Case {
    std::string_view url;
    std::string_view path;
    std::string_view query;
    std::string_view joined;
    std::optional<std::string_view> authorization;
  };
  const Case cases[] = {
      {"http://h:1/v1", "/chat/completions", "", "http://h:1/v1/chat/completions", std::nullopt},
      {"http://h/v1?api_key=K", "/chat/completions", "", "http://h/v1/chat/completions?api_key=K", std::nullopt},
      {"http://h/v1?api_key=K", "/responses/x", "?a=b", "http://h/v1/responses/x?a=b&api_key=K", std::nullopt},
      {"http://h/v1", "/responses/x", "?a=b", "http://h/v1/responses/x?a=b", std::nullopt},
      {"http://h?k=1#frag", "/chat/completions", "", "http://h/chat/completions?k=1", std::nullopt},
      {"http://h/v1#frag", "", "", "http://h/v1", std::nullopt},
      // "Aladdin:open sesame" is the example of RFC 7617.
      {"http://Aladdin:open%20sesame@h/v1", "/x", "", "http://h/v1/x", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      // The last '@' ends the userinfo; escapes are decoded before encoding.
      {"https://u%40x:p@ss@h:8/v1?q", "", "", "https://h:8/v1?q", "Basic dUB4OnBAc3M="},
      {"http://user@h/", "c", "", "http://h/c", "Basic dXNlcg=="},
  };
  for (const auto& c : cases) {
    const auto url = text::BaseUrl::parse(c.url);
    EXPECT_EQ(url.join(c.path, c.query), c.joined) << c.url;
    EXPECT_EQ(url.basic_authorization(), c.authorization) << c.url;
  }
  EXPECT_EQ(text::base64(""), "");
  EXPECT_EQ(text::base64("f"), "Zg==");
  EXPECT_EQ(text::base64("fo"), "Zm8=");
  EXPECT_EQ(text::base64("foo"), "Zm9v");
}

constexpr std::string_view kUpstreamBasic = "Basic dUBzZXI6cDpzcw==";  // "u@ser:p:ss"
constexpr std::string_view kLocalBasic = "Basic bG06cHc=";             // "lm:pw"

struct UrlCase {
  const char* name;
  std::string request;                       // sent to the proxy as is
  bool to_local;                             // the call that matters goes to the local model
  std::string target;                        // what that server receives
  std::optional<std::string> authorization;  // and with which authorization
};

std::string post(std::string_view target, std::string_view body, std::string_view extra = {}) {
  return http::testing::post_text(target, body, fmt::format("content-type: application/json\r\n{}", extra));
}

const std::string kChat = chat_body("gpt-4o", {"hello"});

const UrlCase kUrlCases[] = {
    {"Bypass", post("/v1/chat/completions", kChat, "x-quellmir-bypass: true\r\n"), false,
     "/v1/chat/completions?api_key=K", std::string(kUpstreamBasic)},
    // The client's own authorization wins over the URL's.
    {"BypassWithClientKey",
     post("/v1/chat/completions", kChat, "x-quellmir-bypass: true\r\nauthorization: Bearer sk-client\r\n"), false,
     "/v1/chat/completions?api_key=K", "Bearer sk-client"},
    // "design" is classified as architecture, which goes to the upstream.
    {"Pipeline", post("/v1/chat/completions", chat_body("gpt-4o", {"design line 1"})), false, "/v1/chat/completions?api_key=K",
     std::string(kUpstreamBasic)},
    {"Stream", post("/v1/chat/completions", chat_body("gpt-4o", {"hello"}, R"(,"stream":true)")), false,
     "/v1/chat/completions?api_key=K", std::string(kUpstreamBasic)},
    {"ResponsesWithQuery", post("/v1/responses/resp_1?include=x", R"({"model":"gpt-4o"})"), false,
     "/v1/responses/resp_1?include=x&api_key=K", std::string(kUpstreamBasic)},
    {"Embeddings", post("/v1/embeddings", R"({"model":"e","input":"x"})", "authorization: Bearer sk-e\r\n"),
     false, "/v1/embeddings?api_key=K", "Bearer sk-e"},
    // The local model gets its own URL's credentials, never the client's.
    {"LocalModel",
     post("/v1/chat/completions", chat_body(kLocalModel, {"hello"}), "authorization: Bearer sk-client\r\n"), true,
     "/local?k=2", std::string(kLocalBasic)},
    {"LocalStream",
     post("/v1/chat/completions", chat_body(kLocalModel, {"hello"}, R"(,"stream":true)")), true,
     "/local?k=2", std::string(kLocalBasic)},
};

class UpstreamUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UpstreamUrl, EveryPathSendsTheQueryAndCredentials) {
  const auto& c = GetParam();
  FakeOpenAi upstream;
  FakeOpenAi local;
  auto config = testing::test_config(
      fmt::format("http://u%40ser:p%3Ass@127.0.0.1:{}/v1?api_key=K", upstream.port()),
      fmt::format("http://lm:pw@127.0.0.1:{}/local?k=2", local.port()));
  ProxyHarness proxy(config);
  const auto reply = proxy.exchange(c.request);
  ASSERT_TRUE(reply);
  const FakeOpenAi& server = c.to_local ? local : upstream;
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  const auto requests = server.requests();
  // The pipeline asks the local model first; the upstream then gets the request.
  EXPECT_EQ(requests.back().target, c.target);
  EXPECT_EQ(requests.back().header("authorization"), c.authorization);
  // Every call to the local model (the pipeline's classification too) carries its URL's.
  for (const auto& r : local.requests()) {
    EXPECT_EQ(r.target, "/local?k=2");
    EXPECT_EQ(r.header("authorization"), std::string(kLocalBasic));
  }
  // The credentials and the query show nowhere in what the client can read.
  const auto stats = proxy.get("/stats");
  for (const std::string_view secret : {"u%40ser", "p%3Ass", "api_key", "lm:pw", "k=2"}) {
    EXPECT_EQ(stats.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(reply->body.find(secret), std::string::npos) << secret;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UpstreamUrl, ::testing::ValuesIn(kUrlCases), testing_support::CaseName{});

}  // namespace
}  // namespace quellmir::server
