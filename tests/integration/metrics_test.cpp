// GET /metrics through the real program: absent unless turned on; on, Prometheus text
// whose counters move exactly with the requests made, and which promtool accepts.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "inbound/server_support.hpp"
#include "integration/proxy_child.hpp"
#include "support/fake_openai.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_dir.hpp"

namespace quellmir {
namespace {

using http::testing::RawClient;
using integration::Proxy;
using testing_support::FakeOpenAi;
using testing_support::Reply;

using Samples = std::map<std::string, double>;

// Opens a new connection for each call, closed again when the client goes out of scope. The result
// is nullopt when the connect fails, the answer does not parse or the wait runs out. The return
// type is spelled out because plain Reply here is the fake upstream's type.
std::optional<http::testing::Reply> get(std::uint16_t port, std::string_view path) {
  RawClient client(port);
  if (!client.connected()) return std::nullopt;
  return client.exchange(http::testing::request_text("GET", path));
}

// Every sample line as "name{labels}" -> value; comment lines must be HELP or TYPE.
Samples parse(const std::string& text) {
  Samples out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) {
      EXPECT_TRUE(line.starts_with("# HELP ") || line.starts_with("# TYPE ")) << line;
      continue;
    }
    // The value follows the last space, since a quoted label value may itself hold spaces: `a{b="c
    // d"} 2` gives the key `a{b="c d"}` and the value 2. A line without a space, an empty one
    // included, fails the test and is skipped.
    const auto space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    // A series may appear only once in a scrape; without this check the later line would silently
    // replace the earlier value.
    EXPECT_FALSE(out.contains(key)) << "twice: " << key;
    out[key] = std::stod(line.substr(space + 1));
  }
  return out;
}

// An absent series reads as 0, so a counter that first shows up after its first event still yields
// the right difference. It also means that an expected 0 holds for a series that is not there at
// all.
double value(const Samples& s, const std::string& key) {
  const auto it = s.find(key);
  return it == s.end() ? 0.0 : it->second;
}

TEST(Metrics, OffByDefaultIsAnUnknownPath) {
  FakeOpenAi upstream;
  Proxy proxy(upstream);
  ASSERT_NE(proxy.port(), 0) << proxy.process().out() << proxy.process().err();
  const auto reply = get(proxy.port(), "/metrics");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 404u);
  EXPECT_EQ(reply->body, "");
}

TEST(Metrics, CountersMoveExactlyWithRequests) {
  FakeOpenAi upstream;
  testing_support::RefusingPort local_model;  // classification falls back to keywords
  Proxy proxy(upstream, "  metrics: true\n", "llm:\n  endpoint: \"" + local_model.url("/v1/chat/completions") + "\"\n");
  ASSERT_NE(proxy.port(), 0) << proxy.process().out() << proxy.process().err();

  // The baseline has to be scraped before any counted request, because the checks below compare
  // differences and not totals.
  const auto before_reply = get(proxy.port(), "/metrics");
  ASSERT_TRUE(before_reply.has_value());
  ASSERT_EQ(before_reply->status, 200u);
  EXPECT_EQ(before_reply->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const Samples before = parse(before_reply->body);

  for (int i = 0; i < 2; ++i) ASSERT_EQ(get(proxy.port(), "/health")->status, 200u);
  ASSERT_EQ(get(proxy.port(), "/nowhere")->status, 404u);
  // A model name that needs escaping as a label value.
  const std::string json_model = R"(gpt\"x\\y)";
  {
    RawClient client(proxy.port());
    const auto whole = client.exchange(http::testing::post_text(
        "/v1/chat/completions", stress::chat_body(json_model, "hello"), "content-type: application/json\r\n"));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->status, 200u) << whole->body;
  }
  // Set only after the whole answer above has been read, so that the first chat request gets the
  // upstream's initial default and the second gets this event stream.
  upstream.set_default(Reply::sse({R"({"choices":[{"index":0,"delta":{"content":"hi"}}]})", "[DONE]"}));
  {
    RawClient client(proxy.port());
    const auto streamed = client.exchange(http::testing::post_text(
        "/v1/chat/completions", stress::chat_body(json_model, "hello", true), "content-type: application/json\r\n"));
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(streamed->status, 200u);
    EXPECT_NE(streamed->body.find("[DONE]"), std::string::npos);
  }

  // Both chat answers have been read to their end by now, the streamed one up to its [DONE].
  const auto after_reply = get(proxy.port(), "/metrics");
  ASSERT_TRUE(after_reply.has_value());
  const Samples after = parse(after_reply->body);
  const auto moved = [&](const std::string& key) { return value(after, key) - value(before, key); };

  EXPECT_EQ(moved(R"(quellmir_http_requests_total{path="/health",code="2xx"})"), 2);
  EXPECT_EQ(moved(R"(quellmir_http_requests_total{path="other",code="4xx"})"), 1);
  EXPECT_EQ(moved(R"(quellmir_http_requests_total{path="/v1/chat/completions",code="2xx"})"), 2);
  EXPECT_EQ(moved(R"(quellmir_http_requests_total{path="/metrics",code="2xx"})"), 1);  // the first scrape
  EXPECT_EQ(moved(R"(quellmir_http_streams_total{path="/v1/chat/completions",code="2xx"})"), 1);
  EXPECT_EQ(moved("quellmir_requests_processed_total"), 2);
  EXPECT_EQ(moved("quellmir_remote_stream_requests_total"), 1);
  // The raw string in the request is JSON text, which decodes to gpt"x\y. Label values escape the
  // quote and the backslash in the same way, so the key looks like the JSON form again.
  EXPECT_EQ(moved(R"(quellmir_model_stream_requests_total{model="gpt\"x\\y"})"), 1);
  EXPECT_EQ(moved(R"(quellmir_upstream_head_seconds_count{target="upstream"})"), 2);
  // Histogram buckets are cumulative, so the +Inf bucket must equal the count checked above.
  EXPECT_EQ(moved(R"(quellmir_upstream_head_seconds_bucket{target="upstream",le="+Inf"})"), 2);
  // The local model's port refuses connections, so no response head ever arrives to be timed.
  EXPECT_EQ(moved(R"(quellmir_upstream_head_seconds_count{target="local_model"})"), 0);
  EXPECT_EQ(moved(R"(quellmir_classifications_total{outcome="fallback"})"), 1);
  EXPECT_EQ(moved(R"(quellmir_classifications_total{outcome="model"})"), 0);
  EXPECT_EQ(moved("quellmir_classification_seconds_count"), 1);
  EXPECT_GT(value(after, "quellmir_classification_seconds_sum"), 0);
  // From here on the values are levels, not differences, with loose lower bounds; the connection
  // that carries the scrape is itself open.
  EXPECT_GE(value(after, "quellmir_open_connections"), 1);
  EXPECT_GT(value(after, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(value(after, "process_open_fds"), 2);

  // The format check of the Prometheus tools, where they are installed.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    // Leaves the test here, after all the counter checks have run.
    GTEST_SKIP() << "promtool not found (Debian package prometheus): format not checked";
  }
  testing_support::TempDir dir;
  dir.write("metrics.txt", after_reply->body);
  // Standard error is joined to the pipe so that the tool's complaints end up in the report.
  const std::string command = "promtool check metrics < " + (dir.path() / "metrics.txt").string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string report;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) report.append(buf, n);
  // The output is drained to its end before pclose waits for the child. Its result is a wait
  // status, which is 0 only for a normal exit with code 0.
  EXPECT_EQ(::pclose(pipe), 0) << report;
  EXPECT_EQ(report, "") << after_reply->body;
}

}  // namespace
}  // namespace quellmir
