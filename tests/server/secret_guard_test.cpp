// The secret guard through the whole server: what the fake upstream receives (never the
// secret), placeholders it echoes back restored for the same authorization only, streamed
// and not, and the block, report, off and bypass settings, over HTTP/1.1 and h2c.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard/json_strings.hpp"
#include "log/log.hpp"
#include "server/proxy_harness.hpp"
#include "../guard/secret_samples.hpp"

namespace quellmir::server::testing {
namespace {

using FakeReply = testing_support::Reply;
using testing_support::FakeOpenAi;
using guard::encode_json_string;
namespace samples = guard::samples;

const std::string kGithub = "ghp_" + samples::chars(samples::kAlnum, 36, 101);
const std::string kPem = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + samples::pem_body(102) +
                         "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kAuthA = "authorization: Bearer key-of-alice\r\n";
constexpr std::string_view kAuthB = "authorization: Bearer key-of-bob\r\n";

std::string user_body(std::string_view model, std::string_view text, std::string_view extra = {}) {
  return R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" +
         encode_json_string(text) + "\"}]" + std::string(extra) + "}";
}

std::vector<std::string> placeholders_in(const std::string& s) {
  static const std::regex re("QMSECRET_[A-Z2-7]{12}");
  std::vector<std::string> out;
  for (std::sregex_iterator it(s.begin(), s.end(), re), end; it != end; ++it) out.push_back(it->str());
  return out;
}

std::string completion_with(std::string_view content, std::string_view arguments) {
  return R"({"id":"c1","object":"chat.completion","model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         encode_json_string(content) +
         R"(","tool_calls":[{"id":"t1","type":"function","function":{"name":"write","arguments":")" +
         encode_json_string(arguments) + R"("}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})";
}

std::string delta(std::string_view text) {
  return R"({"id":"c1","choices":[{"index":0,"delta":{"content":")" + encode_json_string(text) + R"("}}]})";
}

class SecretGuardServer : public ::testing::Test {
 protected:
  SecretGuardServer() : local_(FakeReply::text(503, "down")) {}

  void start(const std::function<void(config::SecretsConfig&)>& tune = {}) {
    auto c = test_config(upstream_.url("/v1"), local_.url("/v1/chat/completions"));
    if (tune) tune(c.secrets);
    c.server.metrics = true;
    proxy_.emplace(c);
  }

  // The placeholder the upstream saw for the one secret of a request.
  std::string first_placeholder() {
    const auto seen = upstream_.requests();
    if (seen.empty()) return {};
    const auto found = placeholders_in(seen.back().body);
    return found.empty() ? std::string() : found.front();
  }

  FakeOpenAi upstream_;
  FakeOpenAi local_;
  std::optional<ProxyHarness> proxy_;
};

TEST_F(SecretGuardServer, RedactedUpstreamAndRestoredForTheSameKeyOnly) {
  start();
  log::Capture cap("quellmir::guard=info");
  const std::string body = user_body("gpt-test", "design a cache; our CI uses GH_TOKEN=" + kGithub);
  ASSERT_EQ(proxy_->chat(body, kAuthA).status, 200u);
  ASSERT_EQ(upstream_.request_count(), 1u);
  const std::string sent = upstream_.requests()[0].body;
  EXPECT_EQ(sent.find(kGithub), std::string::npos);
  const std::string p = first_placeholder();
  ASSERT_FALSE(p.empty()) << sent;
  const auto lines = cap.messages("quellmir::guard");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Secrets redacted: github-token (messages[0].content)");

  // The model repeats the placeholder in its text and in a tool call's arguments.
  const std::string args = R"({"path":".env","text":"GH_TOKEN=)" + p + R"("})";
  upstream_.push(FakeReply::json(completion_with("set it to " + p, args)));
  const auto answer = proxy_->chat(body, kAuthA);
  ASSERT_EQ(answer.status, 200u);
  const std::string want_args = R"({"path":".env","text":"GH_TOKEN=)" + kGithub + R"("})";
  EXPECT_EQ(answer.body, completion_with("set it to " + kGithub, want_args));
  EXPECT_EQ(first_placeholder(), p);  // the same secret, the same placeholder

  // Another key gets the placeholder as the model wrote it.
  upstream_.push(FakeReply::json(completion_with("set it to " + p, args)));
  const auto other = proxy_->chat(user_body("gpt-test", "design a cache"), kAuthB);
  EXPECT_EQ(other.body, completion_with("set it to " + p, args));

  const auto metrics = proxy_->get("/metrics").body;
  EXPECT_NE(metrics.find("quellmir_secrets_total{rule=\"github-token\",action=\"redact\"} 2"), std::string::npos);
  EXPECT_NE(metrics.find("quellmir_secrets_restored_total 2"), std::string::npos);
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find(kGithub), std::string::npos);
}

TEST_F(SecretGuardServer, StreamedPlaceholderSplitOverEventsIsRestored) {
  start();
  const std::string body = user_body("gpt-test", "why does ssh fail with\n" + kPem, R"(,"stream":true)");
  ASSERT_EQ(proxy_->chat(body, kAuthA).status, 200u);
  const std::string sent = upstream_.requests().at(0).body;
  EXPECT_EQ(sent.find("b3Bl"), std::string::npos);
  EXPECT_EQ(sent.find(encode_json_string(samples::pem_body(102)).substr(0, 40)), std::string::npos);
  const std::string p = first_placeholder();
  ASSERT_FALSE(p.empty()) << sent;

  // Split in three pieces over three events, as a model's tokens fall.
  upstream_.push(FakeReply::sse({delta("Your key "), delta(p.substr(0, 4)), delta(p.substr(4, 10)),
                                 delta(p.substr(14) + " is fine."), "[DONE]"}));
  const auto answer = proxy_->chat(body, kAuthA);
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "data: " + delta("Your key ") + "\n\ndata: " + delta(kPem) + "\n\ndata: " +
                             delta("") + "\n\ndata: " + delta(" is fine.") + "\n\ndata: [DONE]\n\n");
}

TEST_F(SecretGuardServer, StreamWithoutPlaceholderIsRelayedByteForByte) {
  start();
  upstream_.push(FakeReply::sse({delta("QMSEC"), delta("RET_ is how "), delta("it ends Q"), "[DONE]"}));
  const auto answer = proxy_->chat(user_body("gpt-test", "design a cache", R"(,"stream":true)"), kAuthA);
  EXPECT_EQ(answer.body, "data: " + delta("QMSEC") + "\n\ndata: " + delta("RET_ is how ") + "\n\ndata: " +
                             delta("it ends Q") + "\n\ndata: [DONE]\n\n");
}

TEST_F(SecretGuardServer, BlockRefusesAndSendsNothing) {
  start([](config::SecretsConfig& s) { s.action = "block"; });
  const auto answer = proxy_->chat(user_body("gpt-test", "design a cache with token " + kGithub), kAuthA);
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.body,
            R"({"error":{"code":"SECRET_DETECTED","message":"The request holds a secret (github-token in messages[0].content); it was not sent"}})");
  const auto streamed =
      proxy_->chat(user_body("gpt-test", "token " + kGithub, R"(,"stream":true)"), kAuthA);
  EXPECT_EQ(streamed.status, 400u);
  EXPECT_EQ(upstream_.request_count(), 0u);
  EXPECT_NE(proxy_->get("/metrics").body.find("quellmir_secrets_total{rule=\"github-token\",action=\"block\"} 2"),
            std::string::npos);
}

TEST_F(SecretGuardServer, ReportSendsUnchangedAndLogs) {
  start([](config::SecretsConfig& s) { s.action = "report"; });
  log::Capture cap("quellmir::guard=info");
  ASSERT_EQ(proxy_->chat(user_body("gpt-test", "design a cache " + kGithub), kAuthA).status, 200u);
  EXPECT_NE(upstream_.requests().at(0).body.find(kGithub), std::string::npos);
  EXPECT_EQ(cap.messages("quellmir::guard"),
            std::vector<std::string>{"Secrets reported, sent unchanged: github-token (messages[0].content)"});
}

TEST_F(SecretGuardServer, OffScansNothing) {
  start([](config::SecretsConfig& s) { s.action = "off"; });
  ASSERT_EQ(proxy_->chat(user_body("gpt-test", "design a cache " + kGithub), kAuthA).status, 200u);
  EXPECT_NE(upstream_.requests().at(0).body.find(kGithub), std::string::npos);
  EXPECT_EQ(proxy_->get("/metrics").body.find("quellmir_secrets_total"), std::string::npos);
}

TEST_F(SecretGuardServer, BypassIsGuardedUnlessScanBypassIsOff) {
  start();
  const std::string body = user_body("gpt-test", "x " + kGithub);
  ASSERT_EQ(proxy_->chat(body, std::string(kAuthA) + "x-quellmir-bypass: true\r\n").status, 200u);
  EXPECT_EQ(upstream_.requests().at(0).body.find(kGithub), std::string::npos);
  ASSERT_EQ(proxy_->chat(user_body("gpt-test", "x " + kGithub, R"(,"stream":true)"),
                         std::string(kAuthA) + "x-quellmir-bypass: true\r\n").status, 200u);
  EXPECT_EQ(upstream_.requests().at(1).body.find(kGithub), std::string::npos);

  proxy_.reset();
  start([](config::SecretsConfig& s) { s.scan_bypass = false; });
  ASSERT_EQ(proxy_->chat(body, std::string(kAuthA) + "x-quellmir-bypass: true\r\n").status, 200u);
  EXPECT_NE(upstream_.requests().at(2).body.find(kGithub), std::string::npos);
}

// A bypassed body goes as the client's bytes; one the guard redacts differs from them only
// in the string that held the secret (other strings keep their escapes, numbers their form).
TEST_F(SecretGuardServer, RedactedBypassBodyKeepsTheClientsBytesAroundTheSecret) {
  start();
  const std::string body = "{\n  \"messages\": [ {\"role\": \"system\", \"content\": \"be \\u0041 brief\"},\n"
                           "    { \"role\": \"user\", \"content\": \"token " + kGithub +
                           " end\" } ],\n  \"model\": \"gpt-test\", \"x_extra\": [1, 2.50]\n}";
  ASSERT_EQ(proxy_->chat(body, std::string(kAuthA) + "x-quellmir-bypass: true\r\n").status, 200u);
  const std::string placeholder = first_placeholder();
  ASSERT_FALSE(placeholder.empty());
  std::string want = body;
  want.replace(want.find(kGithub), kGithub.size(), placeholder);
  EXPECT_EQ(upstream_.requests().at(0).body, want);
}

TEST_F(SecretGuardServer, LocalModelGetsTheRequestAsItCame) {
  start();
  local_.push(FakeReply::completion("ok"));
  ASSERT_EQ(proxy_->chat(user_body("local-test-model", "x " + kGithub), kAuthA).status, 200u);
  ASSERT_EQ(local_.request_count(), 1u);
  EXPECT_NE(local_.requests()[0].body.find(kGithub), std::string::npos);
}

TEST_F(SecretGuardServer, ResponsesAndEmbeddingsAreGuarded) {
  start();
  const std::string input = R"({"model":"gpt-r","input":")" + encode_json_string("deploy with " + kGithub) + "\"}";
  auto r = proxy_->exchange(http::testing::post_text("/v1/responses", input,
                                                     "content-type: application/json\r\n" + std::string(kAuthA)));
  ASSERT_TRUE(r);
  const std::string sent = upstream_.requests().at(0).body;
  EXPECT_EQ(sent.find(kGithub), std::string::npos);
  const std::string p = first_placeholder();
  ASSERT_FALSE(p.empty());
  upstream_.push(FakeReply::response("use " + p));
  r = proxy_->exchange(http::testing::post_text("/v1/responses", input,
                                                "content-type: application/json\r\n" + std::string(kAuthA)));
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("use " + kGithub), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find(p), std::string::npos);

  upstream_.push(FakeReply::response_stream({"use Q", p.substr(1, 12), p.substr(13)}));
  r = proxy_->exchange(http::testing::post_text("/v1/responses", input,
                                                "content-type: application/json\r\n" + std::string(kAuthA)));
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(kGithub), std::string::npos) << r->body;

  upstream_.push(FakeReply::embeddings(1));
  const std::string embed = R"({"model":"e","input":["key )" + kGithub + R"("]})";
  r = proxy_->exchange(http::testing::post_text("/v1/embeddings", embed, "content-type: application/json\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(upstream_.requests().back().body.find(kGithub), std::string::npos);
  EXPECT_FALSE(placeholders_in(upstream_.requests().back().body).empty());
}

TEST_F(SecretGuardServer, H2cRequestIsRedacted) {
  start();
  const auto answer = chat_h2(proxy_->port(), user_body("gpt-test", "design a cache " + kGithub),
                              {{"authorization", "Bearer key-of-alice"}});
  EXPECT_EQ(answer.status, 200u);
  ASSERT_EQ(upstream_.request_count(), 1u);
  EXPECT_EQ(upstream_.requests()[0].body.find(kGithub), std::string::npos);
  EXPECT_FALSE(first_placeholder().empty());
}

TEST_F(SecretGuardServer, TenThousandSecretsInOneRequest) {
  start([](config::SecretsConfig& s) { s.restore_max_entries = 1000; });
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "npm_" + samples::chars(samples::kAlnum, 36, 1000 + i) + "\n";
  // Bypassed, so that the pipeline leaves the long message as it is. The answer may take
  // well over the usual 10 s wait under a sanitizer on a busy machine.
  RawClient client(proxy_->port());
  ASSERT_TRUE(client.send(http::testing::post_text(
      "/v1/chat/completions", user_body("gpt-test", text),
      "content-type: application/json\r\n" + std::string(kAuthA) + "x-quellmir-bypass: true\r\n")));
  const auto reply = client.read_reply(false, std::chrono::seconds(120));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200u);
  const std::string sent = upstream_.requests().at(0).body;
  EXPECT_EQ(placeholders_in(sent).size(), 10000u);
  EXPECT_EQ(sent.find("npm_"), std::string::npos);
}

}  // namespace
}  // namespace quellmir::server::testing
