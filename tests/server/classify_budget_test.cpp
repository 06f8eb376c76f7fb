// Classification within a time budget, through the whole proxy with a scripted fake local
// model: the verdict cache, one model call per text in flight, the deadline with the call
// going on in the background, the limit on calls in flight, what the model is sent, and
// the cut of a text too long for its context. Every case runs over HTTP/1.1 and h2c, for
// streamed and whole answers.

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/proxy_harness.hpp"
#include "types/json.hpp"
#include "types/json_value.hpp"

namespace quellmir::server {
namespace {

using namespace std::chrono_literals;
using testing::ProxyHarness;
using testing::test_config;
using testing_support::FakeOpenAi;
using FakeReply = testing_support::Reply;

struct Transport {
  bool h2;
  bool stream;
};

FakeReply model_verdict() { return FakeReply::completion(R"({"intent":"ARCHITECTURE","confidence":0.95,"reasoning":"r"})"); }

FakeReply upstream_answer(bool stream) {
  if (!stream) return FakeReply::completion("from upstream");
  return FakeReply::sse({R"({"choices":[{"index":0,"delta":{"content":"hi"}}]})",
                         R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})", "[DONE]"});
}

// The proxy with metrics and processed streams, a fake upstream, and a local model that
// gives an ARCHITECTURE verdict unless scripted otherwise.
class Rig {
 public:
  Rig(Transport transport, const std::function<void(config::Config&)>& tweak)
      : transport_(transport), upstream_(upstream_answer(transport.stream)), local_(model_verdict()) {
    config::Config c = test_config(upstream_.url("/v1"), local_.url());
    c.server.metrics = true;
    c.routing.process_streams = true;
    tweak(c);
    proxy_.emplace(c);
  }

  FakeOpenAi& local() { return local_; }

  /// Sends a chat request whose one user message is `text`; true when it was answered 200.
  bool send(std::string_view text) {
    const std::string body =
        testing::chat_body("gpt-test", {std::string(text)}, transport_.stream ? R"(,"stream":true)" : "");
    const auto reply = transport_.h2 ? testing::chat_h2(proxy_->port(), body) : proxy_->chat(body);
    return reply.status == 200;
  }

  /// The value of one series of /metrics (`name{labels}` as written), -1 when absent.
  long long metric(std::string_view series) {
    const std::string text = proxy_->get("/metrics").body;
    const std::string head = std::string(series) + " ";
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
      if (line.starts_with(head)) return std::stoll(std::string(line.substr(head.size())));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return -1;
  }

  long long outcome(std::string_view name) {
    return metric("quellmir_classifications_total{outcome=\"" + std::string(name) + "\"}");
  }

 private:
  Transport transport_;
  FakeOpenAi upstream_;
  FakeOpenAi local_;
  std::optional<ProxyHarness> proxy_;
};

class ClassifyBudget : public ::testing::TestWithParam<Transport> {};

constexpr std::string_view kText = "please help me with this";

TEST_P(ClassifyBudget, CacheHitMakesNoModelCallAndMissesDoBoth) {
  Rig rig(GetParam(), [](config::Config&) {});
  log::Capture cap("quellmir::pipeline=debug");
  ASSERT_TRUE(rig.send(kText));
  ASSERT_TRUE(rig.send(kText));
  EXPECT_EQ(rig.local().request_count(), 1u);
  ASSERT_TRUE(rig.send("another question"));
  EXPECT_EQ(rig.local().request_count(), 2u);
  EXPECT_EQ(rig.metric(R"(quellmir_classification_cache_total{result="hit"})"), 1);
  EXPECT_EQ(rig.metric(R"(quellmir_classification_cache_total{result="miss"})"), 2);
  // A kept verdict counts and routes as the model's.
  EXPECT_EQ(rig.outcome("model"), 3);
  const auto lines = cap.messages("quellmir::pipeline");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Classification cache hit"), 1);
  std::size_t summaries = 0;
  for (const auto& l : lines) {
    if (!l.starts_with("Pipeline completed in ")) continue;
    ++summaries;
    EXPECT_TRUE(l.ends_with("ms, intent=ARCHITECTURE, route=remote_only")) << l;
  }
  EXPECT_EQ(summaries, 3u);
}

TEST_P(ClassifyBudget, KeptVerdictExpiresAfterItsTtl) {
  Rig rig(GetParam(), [](config::Config& c) { c.routing.verdict_cache_ttl_secs = 1; });
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.send(kText));
  ASSERT_EQ(rig.local().request_count(), 1u);
  // The lifetime itself is what is tested: let it pass.
  std::this_thread::sleep_until(first + 1100ms);
  ASSERT_TRUE(rig.send(kText));
  EXPECT_EQ(rig.local().request_count(), 2u);
  EXPECT_EQ(rig.metric(R"(quellmir_classification_cache_total{result="hit"})"), 0);
}

TEST_P(ClassifyBudget, FullCacheDropsTheLeastRecentlyUsed) {
  Rig rig(GetParam(), [](config::Config& c) { c.routing.verdict_cache_entries = 2; });
  for (const char* text : {"text a", "text b", "text c"}) ASSERT_TRUE(rig.send(text));
  EXPECT_EQ(rig.local().request_count(), 3u);
  ASSERT_TRUE(rig.send("text a"));  // went when c came: asked again, and b goes
  EXPECT_EQ(rig.local().request_count(), 4u);
  ASSERT_TRUE(rig.send("text c"));  // still kept
  EXPECT_EQ(rig.local().request_count(), 4u);
  ASSERT_TRUE(rig.send("text b"));
  EXPECT_EQ(rig.local().request_count(), 5u);
}

TEST_P(ClassifyBudget, SameTextInFlightJoinsTheCallInsteadOfASecond) {
  Rig rig(GetParam(), [](config::Config&) {});
  rig.local().push(model_verdict().held_at_gate());
  log::Capture cap("quellmir::pipeline=debug");
  auto first = std::async(std::launch::async, [&] { return rig.send(kText); });
  ASSERT_TRUE(rig.local().wait_for_requests(1, 10s));
  auto second = std::async(std::launch::async, [&] { return rig.send(kText); });
  ASSERT_TRUE(cap.wait_for("Classification joins the local model call in flight", 10s));
  rig.local().open_gate();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(rig.local().request_count(), 1u);
  EXPECT_EQ(rig.outcome("model"), 2);
}

TEST_P(ClassifyBudget, OverBudgetUsesTheKeywordVerdictAndKeepsTheLateOne) {
  Rig rig(GetParam(), [](config::Config& c) { c.routing.classify_budget_ms = 150; });
  rig.local().push(model_verdict().held_at_gate());
  log::Capture cap("quellmir::pipeline=debug");
  ASSERT_TRUE(rig.send(kText));  // the model is held: only the budget can end the wait
  EXPECT_EQ(rig.outcome("budget"), 1);
  EXPECT_TRUE(cap.wait_for("Classification over budget (150 ms), using the keyword verdict", 1s));
  EXPECT_EQ(rig.metric("quellmir_local_model_calls_in_flight"), 1);

  rig.local().open_gate();
  ASSERT_TRUE(cap.wait_for("Background LLM classification done: ARCHITECTURE kept", 10s));
  EXPECT_EQ(rig.metric(R"(quellmir_classification_background_total{result="cached"})"), 1);
  EXPECT_EQ(rig.metric("quellmir_local_model_calls_in_flight"), 0);
  ASSERT_TRUE(rig.send(kText));
  EXPECT_EQ(rig.local().request_count(), 1u);
  EXPECT_EQ(rig.metric(R"(quellmir_classification_cache_total{result="hit"})"), 1);
  EXPECT_EQ(rig.outcome("model"), 1);
}

TEST_P(ClassifyBudget, BusyModelGivesTheKeywordVerdictAtOnce) {
  // No budget: only the limit can spare the second request the wait.
  Rig rig(GetParam(), [](config::Config& c) { c.llm.max_concurrent_calls = 1; });
  rig.local().push(model_verdict().held_at_gate());
  log::Capture cap("quellmir::pipeline=debug");
  auto first = std::async(std::launch::async, [&] { return rig.send(kText); });
  ASSERT_TRUE(rig.local().wait_for_requests(1, 10s));
  ASSERT_TRUE(rig.send("a different question"));
  EXPECT_EQ(rig.outcome("busy"), 1);
  EXPECT_EQ(rig.local().request_count(), 1u);
  EXPECT_TRUE(cap.wait_for("Local model busy (1 classification calls in flight), using the keyword verdict", 1s));
  rig.local().open_gate();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_EQ(rig.outcome("model"), 1);
}

TEST_P(ClassifyBudget, FailedBackgroundCallKeepsNothing) {
  Rig rig(GetParam(), [](config::Config& c) { c.routing.classify_budget_ms = 100; });
  rig.local().push(FakeReply::text(503, "model not loaded").held_at_gate());
  log::Capture cap("quellmir::pipeline=debug,quellmir::llm=error");
  ASSERT_TRUE(rig.send(kText));
  EXPECT_EQ(rig.outcome("budget"), 1);
  rig.local().open_gate();
  ASSERT_TRUE(cap.wait_for("Background LLM classification failed: ", 10s));
  EXPECT_TRUE(cap.wait_for("LLM request failed: 503 Service Unavailable - model not loaded", 1s));
  EXPECT_EQ(rig.metric(R"(quellmir_classification_background_total{result="failed"})"), 1);
  ASSERT_TRUE(rig.send(kText));  // asked again, and answered in time
  EXPECT_EQ(rig.local().request_count(), 2u);
  EXPECT_EQ(rig.outcome("model"), 1);
}

TEST_P(ClassifyBudget, NoBudgetAndNoCacheAskTheModelEveryTime) {
  Rig rig(GetParam(), [](config::Config& c) {
    c.routing.verdict_cache_entries = 0;
    c.routing.classify_budget_ms = 0;
  });
  // Slower than a budget would allow: without one the request waits for the verdict.
  rig.local().set_default(model_verdict().with_head_delay(300ms));
  ASSERT_TRUE(rig.send(kText));
  ASSERT_TRUE(rig.send(kText));
  EXPECT_EQ(rig.local().request_count(), 2u);
  EXPECT_EQ(rig.outcome("model"), 2);
  EXPECT_EQ(rig.outcome("budget"), 0);
  EXPECT_EQ(rig.metric(R"(quellmir_classification_cache_total{result="miss"})"), 0);
}

TEST_P(ClassifyBudget, ModelGetsAShortJsonVerdictRequestWithTheSamplingSettings) {
  Rig rig(GetParam(), [](config::Config&) {});
  ASSERT_TRUE(rig.send(kText));
  const auto asked = rig.local().requests();
  ASSERT_EQ(asked.size(), 1u);
  auto body = types::parse_json(asked[0].body);
  ASSERT_TRUE(body.has_value()) << asked[0].body;
  ASSERT_NE(body->find("max_tokens"), nullptr);
  EXPECT_EQ(body->find("max_tokens")->number(), 200);
  ASSERT_NE(body->find("top_k"), nullptr);
  EXPECT_EQ(body->find("top_k")->number(), 40);
  ASSERT_NE(body->find("repeat_penalty"), nullptr);
  EXPECT_FLOAT_EQ(static_cast<float>(body->find("repeat_penalty")->number()), 1.1f);
  EXPECT_NE(asked[0].body.find(R"("response_format":{"type":"json_object"})"), std::string::npos) << asked[0].body;
}

TEST_P(ClassifyBudget, WithoutJsonModeOrAnswerLimitNeitherIsSent) {
  Rig rig(GetParam(), [](config::Config& c) {
    c.llm.json_mode = false;
    c.llm.classify_max_tokens = 0;
  });
  ASSERT_TRUE(rig.send(kText));
  const auto asked = rig.local().requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body.find("response_format"), std::string::npos) << asked[0].body;
  EXPECT_EQ(asked[0].body.find("max_tokens"), std::string::npos) << asked[0].body;
  EXPECT_NE(asked[0].body.find(R"("top_k":40)"), std::string::npos) << asked[0].body;
}

TEST_P(ClassifyBudget, LongTextIsCutToTheModelsContext) {
  Rig rig(GetParam(), [](config::Config& c) { c.llm.max_context = 2048; });
  // Twice what the context holds, and one DATA frame for the test h2 client (16 KiB).
  std::string text;
  while (text.size() < 14000) text += "line of a long pasted log ";
  text += "THE END";
  ASSERT_TRUE(rig.send(text));
  const auto asked = rig.local().requests();
  ASSERT_EQ(asked.size(), 1u);
  const auto sent = types::read_request(asked[0].body);
  ASSERT_TRUE(sent.has_value());
  // The estimate the proxy uses: a token per four bytes of each message's text.
  std::uint64_t tokens = 0;
  for (const auto& m : sent->messages) tokens += types::content_text(m.content).size() / 4;
  EXPECT_LE(tokens + 200, 2048u);
  const std::string asked_text = types::content_text(sent->messages.back().content);
  EXPECT_TRUE(asked_text.ends_with("THE END")) << "the tail is kept";
  EXPECT_NE(asked_text.find("User request:\nline of a long pasted log"), std::string::npos) << "and the head";
  EXPECT_NE(asked_text.find(" characters cut …]"), std::string::npos);
  EXPECT_EQ(rig.outcome("model"), 1);
}

std::string transport_name(const ::testing::TestParamInfo<Transport>& p) {
  return std::string(p.param.h2 ? "Http2" : "Http1") + (p.param.stream ? "Stream" : "Whole");
}

INSTANTIATE_TEST_SUITE_P(Transports, ClassifyBudget,
                         ::testing::Values(Transport{false, false}, Transport{false, true}, Transport{true, false},
                                           Transport{true, true}),
                         transport_name);

}  // namespace
}  // namespace quellmir::server
