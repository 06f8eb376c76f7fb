// The proxy's HTTP surface with the real server: construction and listener failures,
// routes and methods, the cross-origin layer, the service answers, h2c and body limits.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/proxy_harness.hpp"
#include "support/case_name.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace quellmir::server {
namespace {

using namespace std::chrono_literals;
using testing::ProxyHarness;
using testing::test_config;
using testing_support::FakeOpenAi;

constexpr std::string_view kHealth = R"({"service":"quellmir","status":"healthy","version":"0.1.0"})";

// ---- construction ------------------------------------------------------------------------

struct BindCase {
  const char* name;
  const char* bind;
  bool accepted;
};

class Construction : public ::testing::TestWithParam<BindCase> {};

TEST_P(Construction, RefusesAnythingButIpAndPort) {
  testing_support::Runtime rt;
  log::Capture cap("trace");
  config::Config config;
  config.server.bind = GetParam().bind;
  auto server = ProxyServer::create(rt.executor(), config);
  ASSERT_EQ(server.has_value(), GetParam().accepted);
  if (!server) {
    EXPECT_EQ(server.error().debug(),
              R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
    EXPECT_EQ(server.error().display(),
              "Configuration error: Invalid configuration: Invalid bind address: invalid socket "
              "address syntax");
  } else {
    EXPECT_EQ(socket_address_text(server->bind_addr()), GetParam().bind);
    EXPECT_EQ(server->requests_processed()->value(), 0u);
    EXPECT_EQ(server->stats()->snapshot(), ProxyStats{});
  }
  EXPECT_TRUE(cap.records().empty()) << "construction logs nothing";
}

INSTANTIATE_TEST_SUITE_P(Binds, Construction,
                         ::testing::ValuesIn(std::vector<BindCase>{
                             {"HostName", "localhost:8080", false},
                             {"MissingPort", "127.0.0.1", false},
                             {"V6WithoutPort", "[::1]", false},
                             {"AnyV4", "0.0.0.0:8080", true},
                             {"V6Loopback", "[::1]:8080", true},
                         }),
                         testing_support::CaseName());

TEST(Listener, PortInUseIsLoggedThenAnIoError) {
  testing_support::Runtime rt;
  boost::asio::ip::tcp::acceptor taken(rt.io(), {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = taken.local_endpoint().port();
  config::Config config;
  config.server.bind = "127.0.0.1:" + std::to_string(port);

  log::Capture cap("quellmir::server=info");
  auto server = ProxyServer::create(rt.executor(), config);
  ASSERT_TRUE(server.has_value());
  auto result = rt.run(std::move(*server).run());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), error::ProxyError::Kind::Io);
  EXPECT_NE(result.error().display().find("Address already in use"), std::string::npos)
      << result.error().display();
  EXPECT_EQ(cap.messages("quellmir::server"),
            std::vector<std::string>{"Starting QUELLMIR proxy server on " + config.server.bind});
}

// ---- routes ------------------------------------------------------------------------------

class Routes : public ::testing::Test {
 protected:
  Routes() : proxy_(make_config()) {}

  config::Config make_config() {
    auto c = test_config(upstream_.url("/v1"), upstream_.url("/local"));
    c.image_pipeline.enabled = false;
    return c;
  }

  FakeOpenAi upstream_;
  ProxyHarness proxy_;
};

struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  unsigned status;
  const char* body_start;  // the answer body begins with this
};

class RouteTable : public Routes, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTable, ExactPathsAnyMethod) {
  const auto& c = GetParam();
  const auto reply = proxy_.exchange(http::testing::request_text(c.method, c.target));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->body.rfind(c.body_start, 0), 0u) << reply->body;
  EXPECT_EQ(reply->header("access-control-allow-origin"), "*");
  EXPECT_EQ(proxy_.requests_processed(), 0u);
  EXPECT_EQ(upstream_.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RouteTable,
    ::testing::ValuesIn(std::vector<RouteCase>{
        {"GetHealth", "GET", "/health", 200, R"({"service":"quellmir")"},
        {"PostHealth", "POST", "/health", 200, R"({"service":"quellmir")"},
        {"DeleteModels", "DELETE", "/v1/models", 200, R"({"data":[)"},
        {"PutStats", "PUT", "/stats", 200, R"({"image_pipeline_enabled":false)"},
        {"QueryIgnored", "GET", "/health?x=1", 200, R"({"service":"quellmir")"},
        // No JSON content type: the chat handler refuses before counting.
        {"GetChat", "GET", "/v1/chat/completions", 415, "Expected request with `Content-Type"},
        {"OptionsChatWithoutPreflight", "OPTIONS", "/v1/chat/completions", 415, "Expected"},
        {"TrailingSlash", "GET", "/v1/chat/completions/", 404, ""},
        {"Prefix", "POST", "/v1/chat", 404, ""},
        {"HealthSlash", "GET", "/health/", 404, ""},
        {"Root", "GET", "/", 404, ""},
    }),
    testing_support::CaseName());

TEST_F(Routes, PreflightIsAnsweredByTheLayerWithoutCounting) {
  for (const char* path : {"/v1/chat/completions", "/v1/models", "/health", "/stats"}) {
    const auto reply = proxy_.exchange(http::testing::request_text(
        "OPTIONS", path,
        "origin: http://example.test\r\naccess-control-request-method: POST\r\n"
        "access-control-request-headers: authorization, x-quellmir-bypass\r\n"));
    ASSERT_TRUE(reply.has_value()) << path;
    EXPECT_EQ(reply->status, 200u) << path;
    EXPECT_EQ(reply->header("access-control-allow-origin"), "*") << path;
    EXPECT_EQ(reply->header("access-control-allow-methods"), "GET,POST,OPTIONS") << path;
    EXPECT_EQ(reply->header("access-control-allow-headers"), "*") << path;
    EXPECT_EQ(reply->body, "") << path;
  }
  // A simple cross-origin request reaches its handler and gets the allow-origin header.
  const auto simple = proxy_.exchange(
      http::testing::request_text("GET", "/health", "origin: http://example.test\r\n"));
  ASSERT_TRUE(simple.has_value());
  EXPECT_EQ(simple->body, kHealth);
  EXPECT_EQ(simple->header("access-control-allow-origin"), "*");

  EXPECT_EQ(proxy_.requests_processed(), 0u);
  EXPECT_EQ(proxy_.stats(), ProxyStats{});
}

TEST_F(Routes, ServiceAnswersAreExact) {
  const auto health = proxy_.get("/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.body, kHealth);

  const auto models = proxy_.get("/v1/models");
  EXPECT_EQ(models.header("content-type"), "application/json");
  EXPECT_EQ(models.body,
            R"({"data":[{"created":1700000000,"id":"local-test-model","object":"model","owned_by":"quellmir"}],"object":"list"})");

  const auto stats = proxy_.get("/stats");
  EXPECT_EQ(stats.header("content-type"), "application/json");
  EXPECT_EQ(stats.body,
            R"({"image_pipeline_enabled":false,)"
            R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
            R"("local":{"input_tokens_estimated":0,"requests":0},)"
            R"("local_llm":")" + upstream_.url("/local") + R"(",)"
            R"("per_model":{},)"
            R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
            R"("requests_processed":0,"tool_execution_enabled":true,)"
            R"("upstream":")" + upstream_.url("/v1") + R"("})");
}

TEST_F(Routes, BodyJustOverTheLimitIs413) {
  const std::string body(http::kMaxRequestBody + 1, ' ');
  http::testing::RawClient client(proxy_.port());
  ASSERT_TRUE(client.connected());
  // The answer may come before the whole body is sent; the send result does not matter.
  client.send(http::testing::post_text("/v1/chat/completions", body,
                                       "content-type: application/json\r\n"));
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 413u);
  EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(proxy_.requests_processed(), 0u);
}

TEST_F(Routes, H2cServesConcurrentRequests) {
  // nghttp opens all streams at once on one connection after the HTTP/2 preface; the
  // bypass requests are answered by the fake upstream. (curl 7.88 cannot reuse a
  // prior-knowledge connection for parallel transfers.)
  upstream_.set_default(testing_support::Reply::completion("hi", 3, 2, "gpt-test"));
  testing_support::TempDir dir;
  const auto body = dir.write("body.json", testing::chat_body("gpt-test", {"design a cache"}));
  constexpr int kChats = 6;
  const auto [out, status] = http::testing::run_command(
      "timeout 30 nghttp -n -s -m " + std::to_string(kChats) + " -d " + body.string() +
      " -H 'content-type: application/json' -H 'x-quellmir-bypass: true' " +
      proxy_.url("/v1/chat/completions") + " 2>&1");
  ASSERT_EQ(status, 0) << out;
  // One statistics row per stream: "id responseEnd requestStart process code size path".
  int answered = 0;
  for (std::size_t at = out.find(" 200 "); at != std::string::npos; at = out.find(" 200 ", at + 1)) {
    const auto eol = out.find('\n', at);
    if (out.substr(at, eol - at).ends_with("/v1/chat/completions")) ++answered;
  }
  EXPECT_EQ(answered, kChats) << out;
  EXPECT_EQ(upstream_.request_count(), static_cast<std::size_t>(kChats));
  EXPECT_EQ(proxy_.requests_processed(), static_cast<std::uint64_t>(kChats));
  EXPECT_EQ(proxy_.stats().bypass_requests, static_cast<std::uint64_t>(kChats));

  const auto [health, health_status] = http::testing::run_command(
      "timeout 30 curl -sS --http2-prior-knowledge -w ' %{http_version}' " + proxy_.url("/health"));
  EXPECT_EQ(health_status, 0);
  EXPECT_EQ(health, std::string(kHealth) + " 2");
}

}  // namespace
}  // namespace quellmir::server
