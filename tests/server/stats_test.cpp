#include "server/stats.hpp"

#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/answers.hpp"

namespace quellmir::server {
namespace {

TEST(StatsRecord, OperationsMoveTheirCountersAndModelEntries) {
  StatsRecord stats;
  EXPECT_EQ(stats.snapshot(), ProxyStats{});

  stats.count_local_answer(5);
  stats.count_bypass_answer("gpt", 10, 5);
  stats.count_remote_answer("gpt", 3, 4);
  stats.count_local_model_answer("local", 2, 1);
  stats.count_stream_start("gpt", false);
  stats.count_stream_start("local", true);
  stats.count_stream_usage("gpt", false, 7, 3);
  stats.count_stream_usage("local", true, 1, 2);
  stats.count_broken_stream();

  ProxyStats want;
  want.local_requests = 1;
  want.local_input_tokens_estimated = 5;
  want.bypass_requests = 1;
  want.remote_requests = 1;
  want.remote_input_tokens = 13;
  want.remote_output_tokens = 9;
  want.llm_requests = 1;
  want.llm_input_tokens = 2;
  want.llm_output_tokens = 1;
  want.remote_stream_requests = 1;
  want.llm_stream_requests = 1;
  want.remote_stream_input_tokens = 7;
  want.remote_stream_output_tokens = 3;
  want.llm_stream_input_tokens = 1;
  want.llm_stream_output_tokens = 2;
  want.stream_mid_errors = 1;
  // A locally answered request creates no model entry.
  want.per_model["gpt"] = ModelStats{.requests = 2, .input_tokens = 20, .output_tokens = 12, .stream_requests = 1};
  want.per_model["local"] = ModelStats{.requests = 1, .input_tokens = 3, .output_tokens = 3, .stream_requests = 1};
  EXPECT_EQ(stats.snapshot(), want);
}

TEST(StatsRecord, ConcurrentUpdatesAreNotLost) {
  StatsRecord stats;
  RequestCounter requests;
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string model = "m" + std::to_string(t % 2);
      for (int i = 0; i < kRounds; ++i) {
        requests.increment();
        stats.count_remote_answer(model, 1, 2);
        stats.count_stream_usage(model, true, 1, 1);
        (void)stats.read([](const ProxyStats& s) { return s.remote_requests; });
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto s = stats.snapshot();
  EXPECT_EQ(requests.value(), std::uint64_t{kThreads * kRounds});
  EXPECT_EQ(s.remote_requests, std::uint64_t{kThreads * kRounds});
  EXPECT_EQ(s.remote_output_tokens, std::uint64_t{2 * kThreads * kRounds});
  EXPECT_EQ(s.per_model.at("m0").requests + s.per_model.at("m1").requests,
            std::uint64_t{kThreads * kRounds});
  EXPECT_EQ(s.per_model.at("m0").input_tokens, std::uint64_t{2 * kRounds * kThreads / 2});
}

TEST(StatsRecord, LongModelNamesAreCutWithAMarker) {
  StatsRecord stats;
  const std::string at_limit(kMaxModelLabel, 'a');
  const std::string longer = std::string(kMaxModelLabel, 'b') + "tail";
  // A cut never splits a character: the 256th byte here is the first of a two-byte one.
  const std::string split = std::string(kMaxModelLabel - 1, 'c') + "\u00e9";
  for (const auto& m : {at_limit, longer, split}) stats.count_stream_start(m, false);
  stats.count_stream_start(std::string(kMaxModelLabel, 'b') + "other tail", false);

  const auto s = stats.snapshot();
  EXPECT_EQ(s.per_model.size(), 4u);
  EXPECT_EQ(s.per_model.count(at_limit), 1u);
  EXPECT_EQ(s.per_model.count(std::string(kMaxModelLabel, 'b') + "\u2026 (260 bytes)"), 1u);
  EXPECT_EQ(s.per_model.count(std::string(kMaxModelLabel, 'b') + "\u2026 (266 bytes)"), 1u);
  EXPECT_EQ(s.per_model.count(std::string(kMaxModelLabel - 1, 'c') + "\u2026 (257 bytes)"), 1u);
}

TEST(StatsRecord, ModelsPastTheEntryLimitCountUnderOther) {
  StatsRecord stats;
  constexpr int kModels = 2000;
  for (int i = 0; i < kModels; ++i) stats.count_remote_answer("model-" + std::to_string(i), 1, 1);
  // Known models keep their entries once the map is full.
  stats.count_remote_answer("model-0", 1, 1);

  const auto s = stats.snapshot();
  EXPECT_EQ(s.per_model.size(), kMaxModelEntries + 1);
  EXPECT_EQ(s.per_model.at("model-0").requests, 2u);
  EXPECT_EQ(s.per_model.at(std::string(kOtherModels)).requests, kModels - kMaxModelEntries);
  EXPECT_EQ(s.remote_requests, kModels + 1u);
}

TEST(StatsRecord, CountersStopAtTheirMaximum) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  StatsRecord stats;
  stats.count_stream_usage("m", false, kMax, 1);
  stats.count_stream_usage("m", false, 9, kMax - 1);
  stats.count_stream_usage("m", false, 0, 5);
  const auto s = stats.snapshot();
  EXPECT_EQ(s.remote_stream_input_tokens, kMax);
  EXPECT_EQ(s.remote_stream_output_tokens, kMax);
  EXPECT_EQ(s.per_model.at("m").input_tokens, kMax);

  // The totals of /stats saturate too.
  const std::string body =
      stats.read([](const ProxyStats& p) { return stats_body(0, config::Config{}, p); });
  EXPECT_NE(body.find(fmt::format(R"("total_tokens":{}}})", kMax)), std::string::npos) << body;
  EXPECT_EQ(body.find(R"("total_tokens":18446744073709551614)"), std::string::npos) << body;
}

TEST(Answers, FixedBodies) {
  EXPECT_EQ(health_body(), R"({"service":"quellmir","status":"healthy","version":"0.1.0"})");
  EXPECT_EQ(models_body("abc"),
            R"({"data":[{"created":1700000000,"id":"abc","object":"model","owned_by":"quellmir"}],"object":"list"})");
  EXPECT_EQ(models_body("a\"b"),
            R"({"data":[{"created":1700000000,"id":"a\"b","object":"model","owned_by":"quellmir"}],"object":"list"})");
  EXPECT_EQ(local_completion_body("qwen", 1700000123, 2),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by QUELLMIR.","role":"assistant"}}],"created":1700000123,"id":"quellmir-local","model":"qwen","object":"chat.completion","usage":{"completion_tokens":8,"prompt_tokens":2,"total_tokens":10}})");
}

TEST(Answers, StatsRightAfterStart) {
  config::Config cfg;
  EXPECT_EQ(stats_body(0, cfg, ProxyStats{}),
            R"({"image_pipeline_enabled":true,"llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},"local":{"input_tokens_estimated":0,"requests":0},"local_llm":"http://localhost:8081/v1/chat/completions","per_model":{},"remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},"requests_processed":0,"tool_execution_enabled":true,"upstream":"https://api.openai.com/v1"})");
}

TEST(Answers, StatsShowConfiguredUrlsWithoutCredentials) {
  config::Config cfg;
  cfg.server.upstream_url = "https://user:s3cret@api.example.test:8443/v1?api_key=s3cret#frag";
  cfg.llm.endpoint = "http://:s3cret@127.0.0.1:8081/v1/chat/completions?token=s3cret";
  const std::string body = stats_body(0, cfg, ProxyStats{});
  EXPECT_EQ(body.find("s3cret"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("upstream":"https://api.example.test:8443/v1")"), std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions")"),
            std::string::npos)
      << body;
}

TEST(Answers, StatsTotalsAndModelsSortedByName) {
  config::Config cfg;
  cfg.image_pipeline.enabled = false;
  StatsRecord stats;
  stats.count_bypass_answer("zeta", 10, 5);
  stats.count_stream_start("alpha", false);
  stats.count_stream_usage("alpha", false, 7, 3);
  stats.count_local_model_answer("beta", 1, 1);
  stats.count_stream_usage("beta", true, 2, 2);
  const std::string body = stats.read([&](const ProxyStats& s) { return stats_body(4, cfg, s); });
  EXPECT_NE(body.find(R"("per_model":{"alpha":{"input_tokens":7,"output_tokens":3,"requests":0,"stream_requests":1,"total_tokens":10},"beta":{"input_tokens":3,"output_tokens":3,"requests":1,"stream_requests":0,"total_tokens":6},"zeta":{"input_tokens":10,"output_tokens":5,"requests":1,"stream_requests":0,"total_tokens":15}})"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("remote":{"bypass_requests":1,"input_tokens":10,"output_tokens":5,"requests":0,"stream_input_tokens":7,"stream_mid_errors":0,"stream_output_tokens":3,"stream_requests":1,"total_input_tokens":17,"total_output_tokens":8,"total_tokens":25})"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("llm":{"input_tokens":1,"output_tokens":1,"requests":1,"stream_input_tokens":2,"stream_output_tokens":2,"stream_requests":0,"total_tokens":6})"),
            std::string::npos)
      << body;
  EXPECT_TRUE(body.starts_with(R"({"image_pipeline_enabled":false,)")) << body;
  EXPECT_NE(body.find(R"("requests_processed":4,)"), std::string::npos);
}

}  // namespace
}  // namespace quellmir::server
