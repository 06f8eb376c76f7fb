// The proxy's HTTP surface with the real server: construction and listener failures,
// routes and methods, the cross-origin layer, the service answers, h2c and body limits.

#include <chrono>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <tuple>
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

// Builds proxy servers against a fake upstream and checks their answers, the request counters and
// how many requests went upstream. Construction and listener tests hold a ProxyServer directly,
// while the others talk to one through ProxyHarness. HTTP/1.1 requests are mostly written out as
// raw text, so that headers and targets can be odd or absent; HTTP/2 goes through curl and nghttp,
// run as commands. Tests on the Routes fixture share its limits and URLs, and a test that needs
// other access lists builds its own harness. The text below is the whole health answer, compared
// byte for byte.
constexpr std::string_view kHealth = R"({"service":"quellmir","status":"healthy","version":"0.1.0"})";

// ---- construction ------------------------------------------------------------------------

struct BindCase {
  const char* name;
  // Also the text an accepted server must give back for its address, so accepted rows have to be
  // written in the form the server prints.
  const char* bind;
  bool accepted;
};

class Construction : public ::testing::TestWithParam<BindCase> {};

// Creates the server without running it. The port is not opened at this stage, so the accepted
// rows pass even when 8080 is in use on the machine.
TEST_P(Construction, RefusesAnythingButIpAndPort) {
  testing_support::Runtime rt;
  // Installed before create() and at the lowest level, so the check for no records at the end
  // covers the whole construction.
  log::Capture cap("trace");
  config::Config config;
  config.server.bind = GetParam().bind;
  auto server = ProxyServer::create(http::Executors(rt.executor()), config);
  // Stops here on a mismatch, so the branch taken below is the one the row asked for.
  ASSERT_EQ(server.has_value(), GetParam().accepted);
  if (!server) {
    // Pins both forms of the error: debug() shows how the kinds nest, Config around Validation,
    // and display() shows the prefix that each layer puts before the message.
    EXPECT_EQ(server.error().debug(),
              R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
    EXPECT_EQ(server.error().display(),
              "Configuration error: Invalid configuration: Invalid bind address: invalid socket "
              "address syntax");
  } else {
    // The address is parsed and printed again, so `[::1]:8080` must come back with its brackets.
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

// Shows which step reports a taken port: create() still succeeds, and run() returns the error.
TEST(Listener, PortInUseIsLoggedThenAnIoError) {
  testing_support::Runtime rt;
  // Port 0 lets the system pick a free port. This constructor binds and listens at once, and the
  // port stays taken while the acceptor lives, so it must outlast the run() below.
  boost::asio::ip::tcp::acceptor taken(rt.io(), {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = taken.local_endpoint().port();
  config::Config config;
  config.server.bind = "127.0.0.1:" + std::to_string(port);

  log::Capture cap("quellmir::server=info");
  auto server = ProxyServer::create(http::Executors(rt.executor()), config);
  ASSERT_TRUE(server.has_value());
  // run() is called on the moved server, which must not be used afterwards; the result is the only
  // thing left to check.
  auto result = rt.run(std::move(*server).run());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), error::ProxyError::Kind::Io);
  EXPECT_NE(result.error().display().find("Address already in use"), std::string::npos)
      << result.error().display();
  // Exactly one line is expected: the start message is written before the listener fails, and the
  // failure reaches the caller as an error instead of a second line under this target.
  EXPECT_EQ(cap.messages("quellmir::server"),
            std::vector<std::string>{"Starting QUELLMIR proxy server on " + config.server.bind});
}

// ---- routes ------------------------------------------------------------------------------

// server.max-image-request-bytes of the Routes fixture.
constexpr std::size_t kChatBodyLimit = 3 * 1024 * 1024;

// One fake plays both the remote provider and the local model, told apart by path: `/v1` for the
// first and `/local` for the second. Its request count therefore covers calls to either.
class Routes : public ::testing::Test {
 protected:
  Routes() : proxy_(make_config()) {}

  // Runs while proxy_ is being initialised, so it may use upstream_ but not proxy_. The body limit
  // is set to 3 MiB, above the 2 MiB of other paths, so that a body between the two shows which
  // limit was applied.
  config::Config make_config() {
    auto c = test_config(upstream_.url("/v1"), upstream_.url("/local"));
    c.image_pipeline.enabled = false;
    c.server.max_image_request_bytes = kChatBodyLimit;
    return c;
  }

  // Must stay declared before proxy_: members are built in this order and make_config() asks for
  // the fake's URLs. Destruction runs the other way, so the proxy goes before the upstream it
  // calls.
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

// Takes the parameter through WithParamInterface because Routes already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class RouteTable : public Routes, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTable, ExactPathsAnyMethod) {
  const auto& c = GetParam();
  const auto reply = proxy_.exchange(http::testing::request_text(c.method, c.target));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, c.status);
  // rfind() from position 0 can match only at the start, so this is a prefix test:
  // `{"service":"quellmir"` is enough for a health row, without the version.
  EXPECT_EQ(reply->body.rfind(c.body_start, 0), 0u) << reply->body;
  // Without an Origin the cross-origin layer adds nothing.
  EXPECT_EQ(reply->header("access-control-allow-origin"), std::nullopt);
  // Holds for the chat rows as well: a request refused with 415 is neither counted nor forwarded.
  EXPECT_EQ(proxy_.requests_processed(), 0u);
  EXPECT_EQ(upstream_.request_count(), 0u);
}

// The path alone picks the route: DELETE on `/v1/models` gets the list, and GET on the chat path
// gets 415 from the handler, not 405. A query is dropped before matching, but an extra slash makes
// another path and gives 404. OPTIONS without `access-control-request-method` is no preflight and
// falls through to the handler.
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

// Here the request-method header makes OPTIONS a preflight, so the chat path answers 200 with no
// body where the route table expects 415. The allowed origin is echoed as sent, while the allowed
// headers are a plain `*`.
TEST_F(Routes, PreflightIsAnsweredByTheLayerWithoutCounting) {
  for (const char* path : {"/v1/chat/completions", "/v1/models", "/health", "/stats"}) {
    const auto reply = proxy_.exchange(http::testing::request_text(
        "OPTIONS", path,
        "origin: http://localhost:5173\r\naccess-control-request-method: POST\r\n"
        "access-control-request-headers: authorization, x-quellmir-bypass\r\n"));
    // Has to be an ASSERT: the lines below dereference the reply, which is undefined when there is
    // none.
    ASSERT_TRUE(reply.has_value()) << path;
    EXPECT_EQ(reply->status, 200u) << path;
    EXPECT_EQ(reply->header("access-control-allow-origin"), "http://localhost:5173") << path;
    EXPECT_EQ(reply->header("access-control-allow-methods"), "GET,POST,OPTIONS") << path;
    EXPECT_EQ(reply->header("access-control-allow-headers"), "*") << path;
    EXPECT_EQ(reply->body, "") << path;
  }
  EXPECT_EQ(proxy_.requests_processed(), 0u);
  EXPECT_EQ(proxy_.stats(), ProxyStats{});
}

// ---- host check and cross-origin layer ---------------------------------------------------

struct AccessCase {
  const char* name;
  const char* method;
  const char* host;     // the Host header; "" for none
  const char* origin;   // "" for none
  bool any_host;        // server.allowed-hosts: ["*"]
  bool any_origin;      // server.cors-allowed-origins: ["*"]
  unsigned status;
  const char* allow_origin;  // expected access-control-allow-origin; nullptr for none
  bool vary;                 // expects `vary: origin`
};

class Access : public ::testing::TestWithParam<AccessCase> {};

// Sends one request per row to a harness of its own, since the access lists are part of the
// configuration the server is created with.
TEST_P(Access, HostAndOrigin) {
  const auto& c = GetParam();
  FakeOpenAi upstream;
  auto config = test_config(upstream.url("/v1"), upstream.url("/local"));
  // With a flag off, the lists from test_config() stay in force; the rows for loopback hosts and
  // local origins rely on them.
  if (c.any_host) config.server.allowed_hosts = {"*"};
  if (c.any_origin) config.server.cors_allowed_origins = {"*"};
  ProxyHarness proxy(config);

  // The request head is put together by hand so that a row can leave out the Host line, which an
  // ordinary client would add.
  std::string text = std::string(c.method) + " /health HTTP/1.1\r\n";
  if (*c.host != 0) text += "host: " + std::string(c.host) + "\r\n";
  if (*c.origin != 0) text += "origin: " + std::string(c.origin) + "\r\n";
  const bool preflight = std::string_view(c.method) == "OPTIONS";
  if (preflight) text += "access-control-request-method: POST\r\n";
  text += "\r\n";
  const auto reply = proxy.exchange(text);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, c.status) << reply->body;
  if (c.allow_origin == nullptr) {
    EXPECT_EQ(reply->header("access-control-allow-origin"), std::nullopt);
  } else {
    EXPECT_EQ(reply->header("access-control-allow-origin"), c.allow_origin);
  }
  // An echoed origin makes the answer depend on the request, so caches must be told with `vary:
  // origin`. The fixed `*` is the same for whoever asks and goes without it.
  EXPECT_EQ(reply->header("vary"), c.vary ? std::optional<std::string>("origin") : std::nullopt);
  // Each refusal has its own status: 421 for the host, 403 for the origin of a preflight, 400 for
  // a missing Host. A plain GET with a refused origin is not among them: it gets the full health
  // body, just without the allow-origin header.
  if (c.status == 421) {
    EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->body, "Host not allowed: add it to server.allowed-hosts to serve it");
  } else if (c.status == 403) {
    EXPECT_EQ(reply->body, "Origin not allowed");
    // A refused preflight must not list methods either, or it would read as a partial grant.
    EXPECT_EQ(reply->header("access-control-allow-methods"), std::nullopt);
  } else if (c.status == 400) {
    EXPECT_EQ(reply->body, "");
  } else if (!preflight) {
    EXPECT_EQ(reply->body, kHealth);
  }
  // Answered after a refusal as before.
  EXPECT_EQ(proxy.get("/health").body, kHealth);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Access,
    ::testing::ValuesIn(std::vector<AccessCase>{
        {"LoopbackAddress", "GET", "127.0.0.1:8080", "", false, false, 200, nullptr, false},
        {"OtherLoopbackAddress", "GET", "127.9.9.9", "", false, false, 200, nullptr, false},
        {"LocalhostName", "GET", "localhost:8080", "", false, false, 200, nullptr, false},
        {"V6Loopback", "GET", "[::1]:8080", "", false, false, 200, nullptr, false},
        // An HTTP/1.1 request must name its host (HTTP/1.0 need not).
        {"NoHost", "GET", "", "", false, false, 400, nullptr, false},
        {"RebindingHost", "GET", "rebind.evil.example", "", false, false, 421, nullptr, false},
        {"RebindingHostWithPort", "GET", "rebind.evil.example:8080", "", false, false, 421,
         nullptr, false},
        {"LanAddress", "GET", "192.168.1.20:8080", "", false, false, 421, nullptr, false},
        {"RebindingPreflight", "OPTIONS", "rebind.evil.example", "http://localhost", false, false,
         421, nullptr, false},
        {"AnyHostSetting", "GET", "rebind.evil.example", "", true, false, 200, nullptr, false},
        {"AllowedOrigin", "GET", "127.0.0.1", "http://localhost:5173", false, false, 200,
         "http://localhost:5173", true},
        {"EditorWebview", "GET", "127.0.0.1", "vscode-webview://abc123", false, false, 200,
         "vscode-webview://abc123", true},
        // Reaches the handler, but the browser keeps the answer from the page.
        {"RefusedOrigin", "GET", "127.0.0.1", "https://evil.example", false, false, 200, nullptr,
         false},
        {"AllowedPreflight", "OPTIONS", "127.0.0.1", "http://127.0.0.1:3000", false, false, 200,
         "http://127.0.0.1:3000", true},
        {"RefusedPreflight", "OPTIONS", "127.0.0.1", "https://evil.example", false, false, 403,
         nullptr, false},
        {"AnyOriginSetting", "GET", "127.0.0.1", "https://evil.example", false, true, 200, "*",
         false},
        {"AnyOriginPreflight", "OPTIONS", "127.0.0.1", "https://evil.example", false, true, 200,
         "*", false},
    }),
    testing_support::CaseName());

// An absolute-form target names its own host, which is the one checked: the Host field
// beside it is ignored.
TEST_F(Routes, AbsoluteFormTargetIsCheckedByItsOwnAuthority) {
  // Target and Host disagree in each row, one acceptable and the other not, so the status tells
  // which of them was checked.
  const std::tuple<const char*, const char*, unsigned> cases[] = {
      {"http://rebind.evil.example/health", "127.0.0.1", 421},
      {"http://rebind.evil.example:8080/health", "localhost", 421},
      {"http://localhost:8080/health", "rebind.evil.example", 200},
      {"http://127.0.0.1/health", "rebind.evil.example", 200},
  };
  for (const auto& [target, host, status] : cases) {
    const auto reply = proxy_.exchange(std::string("GET ") + target + " HTTP/1.1\r\nhost: " + host + "\r\n\r\n");
    ASSERT_TRUE(reply.has_value()) << target;
    EXPECT_EQ(reply->status, status) << target;
  }
}

// A list entry that cannot be read stops create() instead of being skipped, so a typing error
// cannot quietly change who is let in.
TEST(AccessConfig, UnreadableListsFailConstruction) {
  testing_support::Runtime rt;
  config::Config config;
  // The first entry is good and the second is not, since an IPv4 prefix has at most 32 bits. The
  // message must name the entry at fault, not the whole list.
  config.server.allowed_hosts = {"localhost", "10.0.0.0/40"};
  auto server = ProxyServer::create(http::Executors(rt.executor()), config);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().display(),
            "Configuration error: Invalid configuration: Invalid server.allowed-hosts: invalid "
            "allowed host `10.0.0.0/40`");
  // Starts again from the defaults; otherwise the bad host list would still be there and fail
  // first.
  config = {};
  config.server.cors_allowed_origins = {"localhost"};
  server = ProxyServer::create(http::Executors(rt.executor()), config);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().display(),
            "Configuration error: Invalid configuration: Invalid server.cors-allowed-origins: "
            "invalid allowed origin `localhost`");
}

// For HTTP/2, curl sends the given Host value as `:authority`, so these two rows repeat the host
// check on the other protocol.
TEST_F(Routes, H2cAuthorityIsTheHostChecked) {
  for (const auto& [host, expected] : std::vector<std::pair<std::string, std::string>>{
           {"localhost:8080", std::string(kHealth) + " 200 2"},
           {"rebind.evil.example",
            "Host not allowed: add it to server.allowed-hosts to serve it 421 2"}}) {
    // The -w text follows the body directly, so one string holds body, status and version: the
    // health JSON and then ` 200 2`. The timeout turns a hanging server into a failed command.
    const auto [out, status] = http::testing::run_command(
        "timeout 30 curl -sS --http2-prior-knowledge -H 'host: " + host +
        "' -w ' %{response_code} %{http_version}' " + proxy_.url("/health"));
    // Expected for the 421 row too: without its fail option, curl exits with 0 whenever the
    // exchange itself completes.
    EXPECT_EQ(status, 0) << host;
    EXPECT_EQ(out, expected) << host;
  }
}

// Compares whole bodies, so a renamed, added or reordered key fails here. Clients may read these
// answers, so a change in the text should be deliberate.
TEST_F(Routes, ServiceAnswersAreExact) {
  const auto health = proxy_.get("/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.body, kHealth);

  const auto models = proxy_.get("/v1/models");
  EXPECT_EQ(models.header("content-type"), "application/json");
  EXPECT_EQ(models.body,
            R"({"data":[{"created":1700000000,"id":"local-test-model","object":"model","owned_by":"quellmir"}],"object":"list"})");

  // Asked for last on purpose: the health and models requests before it must have left
  // `requests_processed` and the other counters at 0.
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

// The chat and Responses routes take bodies up to server.max-image-request-bytes (images
// come inline), other paths 2 MiB. A body under the limit is read: chat refuses spaces as
// JSON, Responses relays them upstream as they came.
struct BodyLimitCase {
  const char* name;
  const char* path;
  std::size_t size;
  unsigned status;
};

class BodyLimit : public Routes, public ::testing::WithParamInterface<BodyLimitCase> {};

// Sends a body of nothing but spaces, which costs little to build and cannot parse as JSON. A
// status other than 413 therefore shows that the size was accepted and the body reached the
// route's own handling.
TEST_P(BodyLimit, Http1) {
  const auto& c = GetParam();
  const std::string body(c.size, ' ');
  http::testing::RawClient client(proxy_.port());
  ASSERT_TRUE(client.connected());
  // The answer may come before the whole body is sent; the send result does not matter.
  client.send(http::testing::post_text(c.path, body, "content-type: application/json\r\n"));
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, c.status) << reply->body;
  if (c.status == 413) {
    EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
  }
  EXPECT_EQ(proxy_.requests_processed(), 0u);
  if (c.status == 200) {
    ASSERT_EQ(upstream_.request_count(), 1u);
    // The size upstream must equal the size sent: a body above 2 MiB has to be relayed in full,
    // not cut at the smaller limit.
    EXPECT_EQ(upstream_.requests()[0].body.size(), c.size);
  } else {
    EXPECT_EQ(upstream_.request_count(), 0u);
  }
}

// The same rows over HTTP/2. The body goes through a file because it is too long for a command
// line, and --data-binary sends the file unchanged. The answer body is thrown away, so the output
// is just status and version, such as `413 2`.
TEST_P(BodyLimit, H2) {
  const auto& c = GetParam();
  // Lives until the end of the test, so the file is still there when curl reads it.
  testing_support::TempDir dir;
  const auto body = dir.write("body.json", std::string(c.size, ' '));
  const auto [out, status] = http::testing::run_command(
      "timeout 30 curl -sS -o /dev/null --http2-prior-knowledge -H 'content-type: application/json' "
      "--data-binary @" + body.string() + " -w '%{response_code} %{http_version}' " + proxy_.url(c.path) +
      " 2>&1");
  // Also holds for the 413 rows: a refusal that comes during the upload must end the stream in a
  // way curl does not report as a transfer error.
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, std::to_string(c.status) + " 2");
  if (c.status == 200) {
    ASSERT_EQ(upstream_.request_count(), 1u);
    EXPECT_EQ(upstream_.requests()[0].body.size(), c.size);
  } else {
    EXPECT_EQ(upstream_.request_count(), 0u);
  }
}

// Each size is one byte over a limit. With 2 MiB + 1 = 2097153 bytes, chat answers 400 because it
// read the spaces and found no JSON, Responses relays them and answers 200, and embeddings refuses
// with 413. With 3 MiB + 1 = 3145729 bytes, chat and Responses refuse with 413 too.
INSTANTIATE_TEST_SUITE_P(
    Paths, BodyLimit,
    ::testing::ValuesIn(std::vector<BodyLimitCase>{
        {"ChatOverItsLimit", "/v1/chat/completions", kChatBodyLimit + 1, 413},
        {"ChatOverTwoMiB", "/v1/chat/completions", http::kMaxRequestBody + 1, 400},
        {"ResponsesOverItsLimit", "/v1/responses", kChatBodyLimit + 1, 413},
        {"ResponsesOverTwoMiB", "/v1/responses", http::kMaxRequestBody + 1, 200},
        {"EmbeddingsOverTwoMiB", "/v1/embeddings", http::kMaxRequestBody + 1, 413},
    }),
    testing_support::CaseName());

// A body large enough to be parsed off the event loop: a bypassed one still goes upstream
// as the client's own bytes, and a processed one is written anew.
TEST_F(Routes, LargeChatBodiesParsedOffTheLoop) {
  upstream_.set_default(testing_support::Reply::completion("hi", 3, 2, "gpt-test"));
  // The text is 600 * 1024 = 614400 bytes, well under the fixture's 3 MiB, so size alone cannot
  // get the request refused.
  const std::string body = testing::chat_body("gpt-test", {std::string(600 * 1024, 'a')});
  // The order matters: each reply is read before the next request goes out, so the bypassed body
  // is forwarded[0] and the processed one forwarded[1] below.
  for (const bool bypass : {true, false}) {
    http::testing::RawClient client(proxy_.port());
    ASSERT_TRUE(client.connected());
    client.send(http::testing::post_text(
        "/v1/chat/completions", body,
        std::string("content-type: application/json\r\n") + (bypass ? "x-quellmir-bypass: true\r\n" : "")));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply.has_value()) << bypass;
    EXPECT_EQ(reply->status, 200u) << bypass << reply->body;
  }
  // The fake serves the local model too (its classification call is left out).
  std::vector<std::string> forwarded;
  // Filters by target because the local model's calls arrive at the same fake under `/local`; a
  // plain request count would include them.
  for (const auto& r : upstream_.requests()) {
    if (r.target == "/v1/chat/completions") forwarded.push_back(r.body);
  }
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[0], body);
  // Looks for a run of 1000 characters instead of the whole body, since the rewritten JSON need
  // not match the client's bytes.
  EXPECT_NE(forwarded[1].find(std::string(1000, 'a')), std::string::npos);
  // A bypassed request counts as processed as well, hence 2.
  EXPECT_EQ(proxy_.requests_processed(), 2u);
}

TEST_F(Routes, H2cServesConcurrentRequests) {
  // nghttp opens all streams at once on one connection after the HTTP/2 preface; the
  // bypass requests are answered by the fake upstream. (curl 7.88 cannot reuse a
  // prior-knowledge connection for parallel transfers.)
  upstream_.set_default(testing_support::Reply::completion("hi", 3, 2, "gpt-test"));
  testing_support::TempDir dir;
  const auto body = dir.write("body.json", testing::chat_body("gpt-test", {"design a cache"}));
  constexpr int kChats = 6;
  // -m repeats the request kChats times, -n drops the answer bodies and -s prints the table that
  // is counted below.
  const auto [out, status] = http::testing::run_command(
      "timeout 30 nghttp -n -s -m " + std::to_string(kChats) + " -d " + body.string() +
      " -H 'content-type: application/json' -H 'x-quellmir-bypass: true' " +
      proxy_.url("/v1/chat/completions") + " 2>&1");
  ASSERT_EQ(status, 0) << out;
  // One statistics row per stream: "id responseEnd requestStart process code size path".
  int answered = 0;
  // Takes the text from each ` 200 ` to the end of its line and counts it if it ends with the chat
  // path, as in ` 200 85 /v1/chat/completions`. The path test leaves out other lines that happen
  // to contain ` 200 `. On a last line without a newline, eol is npos and substr() simply runs to
  // the end.
  for (std::size_t at = out.find(" 200 "); at != std::string::npos; at = out.find(" 200 ", at + 1)) {
    const auto eol = out.find('\n', at);
    if (out.substr(at, eol - at).ends_with("/v1/chat/completions")) ++answered;
  }
  EXPECT_EQ(answered, kChats) << out;
  // Bypassing skips the local classification call, so six chats make exactly six upstream
  // requests.
  EXPECT_EQ(upstream_.request_count(), static_cast<std::size_t>(kChats));
  EXPECT_EQ(proxy_.requests_processed(), static_cast<std::uint64_t>(kChats));
  EXPECT_EQ(proxy_.stats().bypass_requests, static_cast<std::uint64_t>(kChats));

  // After the concurrent streams, a new HTTP/2 connection must still be answered, this time by the
  // proxy itself and not by the upstream.
  const auto [health, health_status] = http::testing::run_command(
      "timeout 30 curl -sS --http2-prior-knowledge -w ' %{http_version}' " + proxy_.url("/health"));
  EXPECT_EQ(health_status, 0);
  EXPECT_EQ(health, std::string(kHealth) + " 2");
}

}  // namespace
}  // namespace quellmir::server
