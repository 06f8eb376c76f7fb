// The answer cache through the whole server: which requests it serves, hits and misses
// with their headers, streams replayed byte for byte, what is not stored, restarts, a
// broken store, and HTTP/2.

#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/proxy_harness.hpp"
#include "support/case_name.hpp"
#include "support/temp_dir.hpp"
#include "../guard/secret_samples.hpp"

namespace quellmir::server {
namespace {

using namespace std::chrono_literals;
using testing::ProxyHarness;
using testing::chat_body;
using testing::test_config;
using testing_support::RefusingPort;
using testing_support::FakeOpenAi;
using FakeReply = testing_support::Reply;

// Runs a real proxy between a fake upstream and a fake local model and judges the cache by the
// `x-quellmir-cache` header, the bodies and the number of requests that reach each fake.
// AnswerCache owns the fakes, the store's directory and the proxy; start() replaces the proxy over
// the same directory, which is how a test plays a restart. ServedFromCache runs that fixture over
// a table of request shapes. SimilarAnswers adds an embeddings endpoint whose replies have to be
// queued before the request that uses them. Upstream counts are cumulative within a test, so each
// expected number includes the calls made earlier.
const std::string kCold = R"(,"temperature":0)";

// `members` is raw JSON text spliced in after the members chat_body writes, so a non-empty value
// starts with a comma.
std::string remote_body(std::string_view members = kCold) {
  return chat_body("gpt-test", {"design a cache"}, members);
}

// The fake upstream's stream: two deltas, the usage event, the end.
const std::vector<std::string> kEvents = {
    R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"he"}}]})",
    R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"llo"},"finish_reason":"stop"}]})",
    R"({"id":"c1","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})",
    "[DONE]"};

// Builds the exact text a client should receive: each event as a `data: ` line closed by a blank
// line.
std::string events_text(bool with_usage) {
  std::string out;
  for (std::size_t i = 0; i < kEvents.size(); ++i) {
    // Index 2 is the usage event. A client that did not ask for usage gets the two deltas and
    // `[DONE]` without it.
    if (i == 2 && !with_usage) continue;
    out += "data: " + kEvents[i] + "\n\n";
  }
  return out;
}

// The local model answers 503, so classification falls back to the keywords.
class AnswerCache : public ::testing::Test {
 protected:
  AnswerCache() : local_(FakeReply::text(503, "down")) {}
  void SetUp() override { start(); }

  // The store lies under the fixture's own directory, so every proxy started in one test opens the
  // same entries. Metrics are switched on for the tests that read /metrics.
  config::Config make_config() const {
    auto c = test_config(upstream_.url("/v1"), local_.url("/v1/chat/completions"));
    c.cache.enabled = true;
    c.cache.cache_dir = (dir_.path() / "cache").string();
    c.server.metrics = true;
    return c;
  }
  void start() {
    // The running proxy is torn down first, so two proxies never hold the same store file at once.
    proxy_.reset();
    proxy_.emplace(make_config());
  }

  testing_support::TempDir dir_;
  FakeOpenAi upstream_;
  FakeOpenAi local_;
  // Declared after the directory and both fakes, so it is destroyed before them and never runs
  // with its upstream or store directory gone.
  std::optional<ProxyHarness> proxy_;
};

// One request shape that is sent twice with the same bytes and headers.
struct EligibleCase {
  const char* name;
  std::string body;
  std::string_view headers;  // CRLF-terminated lines
  // When false, both requests go upstream and neither answer carries the cache header.
  bool served_from_cache;
};

// Temperature 0 is enough to qualify; a warmer or unstated temperature is not, though
// `x-quellmir-cache: use` lets a request at 0.7 in. The remaining false rows start from a request
// at temperature 0 and take it out again, by a header or by asking for two choices.
const EligibleCase kEligible[] = {
    {"TemperatureZero", remote_body(), "", true},
    {"WarmWithoutHeader", remote_body(R"(,"temperature":0.7)"), "", false},
    {"NoTemperature", remote_body(""), "", false},
    {"WarmWithUseHeader", remote_body(R"(,"temperature":0.7)"), "x-quellmir-cache: use\r\n", true},
    {"NoCache", remote_body(), "cache-control: no-cache\r\n", false},
    {"NoStore", remote_body(), "cache-control: no-store\r\n", false},
    {"SkipHeader", remote_body(), "x-quellmir-cache: skip\r\n", false},
    {"TwoChoices", remote_body(R"(,"temperature":0,"n":2)"), "", false},
    {"OneChoice", remote_body(R"(,"temperature":0,"n":1)"), "", true},
    {"Bypass", remote_body(), "x-quellmir-bypass: true\r\n", false},
};

// Each row gets a fresh fixture, so the upstream count starts at zero and can be compared with
// exactly 1 or 2.
class ServedFromCache : public AnswerCache, public ::testing::WithParamInterface<EligibleCase> {};

TEST_P(ServedFromCache, SecondIdenticalRequest) {
  const auto& c = GetParam();
  const auto first = proxy_->chat(c.body, c.headers);
  const auto second = proxy_->chat(c.body, c.headers);
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(second.status, 200u);
  // This holds for the rows that go upstream twice as well, because the fake repeats its default
  // answer. The request count below is what tells a replay from a second call.
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(upstream_.request_count(), c.served_from_cache ? 1u : 2u);
  // A request that is not eligible gets no header at all, which differs from a "miss".
  EXPECT_EQ(first.header("x-quellmir-cache"), c.served_from_cache ? std::optional<std::string>("miss") : std::nullopt);
  EXPECT_EQ(second.header("x-quellmir-cache"), c.served_from_cache ? std::optional<std::string>("hit") : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cache, ServedFromCache, ::testing::ValuesIn(kEligible), testing_support::CaseName{});

TEST_F(AnswerCache, LocalModelRequestsAreNotCached) {
  // Replaces the fixture's 503 so that both requests succeed. With temperature 0 the body would
  // qualify, so only the route to the local model keeps it out of the cache.
  local_.set_default(FakeReply::completion("local", 1, 1, "local-test-model"));
  const std::string body = chat_body(testing::kLocalModel, {"hi"}, kCold);
  const auto first = proxy_->chat(body);
  const auto second = proxy_->chat(body);
  EXPECT_EQ(second.status, 200u);
  EXPECT_FALSE(second.header("x-quellmir-cache").has_value());
  EXPECT_EQ(local_.request_count(), 2u);
  EXPECT_EQ(upstream_.request_count(), 0u);
}

TEST_F(AnswerCache, HitIsTheStoredAnswerAndMovesNoCounter) {
  // The charset parameter makes this content type differ from the plain `application/json`, so the
  // check on the hit shows that the upstream's own header was stored.
  upstream_.push(FakeReply::text(200, R"({"id":"x","choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})",
                                 "application/json; charset=utf-8"));
  log::Capture cap("quellmir::server=info");
  const auto miss = proxy_->chat(remote_body(), "authorization: Bearer k1\r\n");
  // Taken after the miss has been counted and before the hit, so equality below means the hit
  // changed none of these statistics.
  const auto stats = proxy_->stats();
  const auto hit = proxy_->chat(remote_body(), "authorization: Bearer k1\r\n");
  EXPECT_EQ(hit.header("x-quellmir-cache"), "hit");
  EXPECT_EQ(hit.body, miss.body);
  EXPECT_EQ(hit.header("content-type"), "application/json; charset=utf-8") << "the upstream's own";
  EXPECT_EQ(proxy_->stats(), stats);
  EXPECT_EQ(upstream_.request_count(), 1u);
  const auto lines = cap.messages("quellmir::server");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Route: cached, Local: false"), lines.end());

  // The body is unchanged and only the credential differs. The three upstream calls are one for
  // k1, one for k2 and one without a key; the hit for k1 adds none.
  const auto other_key = proxy_->chat(remote_body(), "authorization: Bearer k2\r\n");
  EXPECT_EQ(other_key.header("x-quellmir-cache"), "miss") << "never served to another API key";
  const auto no_key = proxy_->chat(remote_body());
  EXPECT_EQ(no_key.header("x-quellmir-cache"), "miss");
  EXPECT_EQ(upstream_.request_count(), 3u);
}

TEST_F(AnswerCache, ErrorAnswersAreNotStored) {
  // Queued for one request only; later requests get the fake's default 200. Had the 429 been
  // stored, the second request would be a hit and the count would stay at 1.
  upstream_.push(FakeReply::json(R"({"error":{"message":"busy"}})", 429));
  EXPECT_EQ(proxy_->chat(remote_body()).status, 429u);
  const auto second = proxy_->chat(remote_body());
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(second.header("x-quellmir-cache"), "miss");
  EXPECT_EQ(upstream_.request_count(), 2u);
}

// The store holds what the upstream sent. An answer that repeats a secret's placeholder
// would, replayed, show the client the placeholder instead of its own value, so it is not
// stored; the client gets its value back every time.
TEST_F(AnswerCache, AnswerHoldingASecretsPlaceholderIsNotStored) {
  // The token needs a form the guard replaces, otherwise the checks on `sent` below stop the test.
  const std::string token = "ghp_" + guard::samples::chars(guard::samples::kAlnum, 36, 7);
  const std::string body = chat_body("gpt-test", {"our CI uses GH_TOKEN=" + token}, kCold);
  const std::string auth = "authorization: Bearer k1\r\n";
  ASSERT_EQ(proxy_->chat(body, auth).status, 200u);
  ASSERT_EQ(upstream_.request_count(), 1u);
  // This first request serves to learn the placeholder, which can be read only from what the
  // upstream received.
  const std::string sent = upstream_.requests()[0].body;
  ASSERT_EQ(sent.find(token), std::string::npos) << "the secret never leaves";
  const std::size_t at = sent.find("QMSECRET_");
  ASSERT_NE(at, std::string::npos) << sent;
  // The placeholder is 21 characters long: the 9 of `QMSECRET_` and 12 more.
  const std::string placeholder = sent.substr(at, 21);

  // Another conversation, so that the first answer (stored: it held no placeholder) does
  // not answer it.
  const std::string echoed = chat_body("gpt-test", {"our CI uses GH_TOKEN=" + token, "again"}, kCold);
  // Two rounds are needed to see a wrongly stored answer: the second would then be a hit and the
  // upstream count would end at 2 instead of 3.
  for (int i = 0; i < 2; ++i) {
    // Repeats the placeholder learnt from the first conversation. The check for the token below
    // relies on the same secret, sent with the same key, having the same placeholder here.
    upstream_.push(FakeReply::json(R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"set )" +
                                   placeholder + R"("},"finish_reason":"stop"}]})"));
    const auto answer = proxy_->chat(echoed, auth);
    ASSERT_EQ(answer.status, 200u);
    EXPECT_NE(answer.body.find("set " + token), std::string::npos) << answer.body;
    // Holds for the first round too: an answer kept out of the store for this reason is not
    // labelled a miss.
    EXPECT_FALSE(answer.header("x-quellmir-cache").has_value()) << "request " << i;
  }
  EXPECT_EQ(upstream_.request_count(), 3u);
}

TEST_F(AnswerCache, EntriesOutliveARestart) {
  const auto first = proxy_->chat(remote_body());
  // Only the proxy is replaced. The fake upstream lives on with its counter, so the final count of
  // 1 covers both runs.
  start();
  const auto again = proxy_->chat(remote_body());
  EXPECT_EQ(again.header("x-quellmir-cache"), "hit");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(upstream_.request_count(), 1u);
}

// Entries are aged in the file between two runs of the server (ttl-minutes 60): one
// stored 61 minutes ago misses and goes upstream again, one stored 59 minutes ago hits.
TEST_F(AnswerCache, EntriesOlderThanTheirLifetimeMiss) {
  // The two ages lie one minute either side of the 60-minute lifetime.
  const struct {
    const char* name;
    int minutes_ago;
    const char* want;
  } ages[] = {{"expired", 61, "miss"}, {"within its lifetime", 59, "hit"}};
  // The fake's counter is not reset between rows, so the expected total is carried along: 2 after
  // the expired row, 3 after the other.
  std::size_t upstream = 0;
  for (const auto& age : ages) {
    SCOPED_TRACE(age.name);
    // The row's name goes into the `user` member, which gives each row a request body of its own.
    const std::string body = remote_body(std::string(R"(,"temperature":0,"user":")") + age.name + "\"");
    // The previous row ends with no proxy running, so each row has to start one.
    start();
    ASSERT_EQ(proxy_->chat(body).header("x-quellmir-cache"), "miss");
    ++upstream;
    proxy_.reset();  // the store commits what it holds and closes
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((dir_.path() / "cache" / "answers.sqlite3").c_str(), &db), SQLITE_OK);
      // The columns are in seconds, so 61 minutes becomes 3660, past the lifetime of 3600, and 59
      // becomes 3540. Both times move together, which leaves the entry looking as if it had been
      // stored and last used then.
      const std::string older = "UPDATE answers SET created = created - " + std::to_string(age.minutes_ago * 60) +
                                ", last_used = last_used - " + std::to_string(age.minutes_ago * 60);
      EXPECT_EQ(sqlite3_exec(db, older.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      // Exactly one row changes: the miss above was written out, and nothing is left from the
      // previous round.
      EXPECT_EQ(sqlite3_changes(db), 1);
      sqlite3_close(db);
    }
    // The proxy comes back only after the test's own database handle is closed.
    start();
    const auto again = proxy_->chat(body);
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.header("x-quellmir-cache"), age.want);
    // An expired entry costs a second upstream call; a hit leaves the total alone.
    if (std::string_view(age.want) == "miss") ++upstream;
    EXPECT_EQ(upstream_.request_count(), upstream);
    proxy_.reset();
    // Removed while no proxy has the store open, so the next round starts empty and its UPDATE
    // again touches one row.
    std::filesystem::remove_all(dir_.path() / "cache");
  }
}

TEST_F(AnswerCache, StreamIsReplayedByteForByteWithUsageOnlyWhenAsked) {
  upstream_.set_default(FakeReply::sse(kEvents));
  const std::string plain = remote_body(R"(,"temperature":0,"stream":true)");
  // Differs from `plain` only in `stream_options`, so its hit below shows that asking for usage
  // does not select another entry.
  const std::string with_usage =
      remote_body(R"(,"temperature":0,"stream":true,"stream_options":{"include_usage":true})");
  const auto miss = proxy_->chat(plain);
  EXPECT_EQ(miss.header("x-quellmir-cache"), "miss");
  // The upstream sent the usage event, but this client did not ask for it and does not see it. The
  // stored entry keeps it, as the later request shows.
  EXPECT_EQ(miss.body, events_text(false));
  const auto hit = proxy_->chat(plain);
  EXPECT_EQ(hit.header("x-quellmir-cache"), "hit");
  EXPECT_EQ(hit.header("content-type"), "text/event-stream");
  EXPECT_EQ(hit.body, miss.body);
  // Asked for, the usage is in the same entry.
  const auto hit_usage = proxy_->chat(with_usage);
  EXPECT_EQ(hit_usage.header("x-quellmir-cache"), "hit");
  EXPECT_EQ(hit_usage.body, events_text(true));
  EXPECT_EQ(upstream_.request_count(), 1u);
  // The same question unstreamed is another entry.
  EXPECT_EQ(proxy_->chat(remote_body()).header("x-quellmir-cache"), "miss");
}

TEST_F(AnswerCache, StreamWithoutItsEndIsNotStored) {
  // Two deltas and no `[DONE]`. The client still gets them as they came, but the stream does not
  // count as a complete answer.
  upstream_.push(FakeReply::sse({kEvents[0], kEvents[1]}));
  const std::string body = remote_body(R"(,"temperature":0,"stream":true)");
  EXPECT_EQ(proxy_->chat(body).body, "data: " + kEvents[0] + "\n\ndata: " + kEvents[1] + "\n\n");
  upstream_.set_default(FakeReply::sse(kEvents));
  // The full stream now goes upstream as the second call and is stored, so the third request is a
  // hit and the count stays at 2.
  EXPECT_EQ(proxy_->chat(body).header("x-quellmir-cache"), "miss");
  EXPECT_EQ(proxy_->chat(body).header("x-quellmir-cache"), "hit");
  EXPECT_EQ(upstream_.request_count(), 2u);
}

TEST_F(AnswerCache, StreamTheClientLeavesIsNotStored) {
  std::vector<FakeReply::Chunk> chunks;
  // The 50 ms on each chunk keep the stream open long enough for the client to leave before its
  // end.
  for (const auto& e : kEvents) chunks.push_back({"data: " + e + "\n\n", 50ms});
  upstream_.push(FakeReply::stream(chunks));
  const std::string body = remote_body(R"(,"temperature":0,"stream":true)");
  {
    // A raw connection lets the test read only the head of the reply and then hang up; leaving the
    // block closes the socket.
    http::testing::RawClient client(proxy_->port());
    ASSERT_TRUE(client.send(http::testing::post_text("/v1/chat/completions", body,
                                                     "content-type: application/json\r\n")));
    const auto head = client.read_reply(true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->header("x-quellmir-cache"), "miss");
  }  // closed halfway
  // Waits until the proxy has dropped the first transfer, so the next request cannot overlap with
  // it.
  ASSERT_TRUE(upstream_.wait_for_peer_closed(1, 10s)) << "the upstream transfer is abandoned";
  upstream_.set_default(FakeReply::sse(kEvents));
  EXPECT_EQ(proxy_->chat(body).header("x-quellmir-cache"), "miss");
  EXPECT_EQ(upstream_.request_count(), 2u);
}

// Runs a plain answer and then a stream over HTTP/2. Each form costs one upstream call, so the
// count goes from 1 to 2 while four requests are answered.
TEST_F(AnswerCache, Http2HitsToo) {
  const auto first = testing::chat_h2(proxy_->port(), remote_body());
  const auto second = testing::chat_h2(proxy_->port(), remote_body());
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(upstream_.request_count(), 1u);
  upstream_.set_default(FakeReply::sse(kEvents));
  const std::string stream = remote_body(R"(,"temperature":0,"stream":true)");
  const auto s1 = testing::chat_h2(proxy_->port(), stream);
  const auto s2 = testing::chat_h2(proxy_->port(), stream);
  EXPECT_EQ(s1.body, events_text(false));
  EXPECT_EQ(s2.body, s1.body);
  EXPECT_EQ(upstream_.request_count(), 2u);
}

TEST_F(AnswerCache, MetricsCountWhatTheCacheDid) {
  proxy_->chat(remote_body());                       // miss, stored
  proxy_->chat(remote_body());                       // hit
  proxy_->chat(remote_body(R"(,"temperature":1)"));  // skipped
  const auto metrics = proxy_->get("/metrics").body;
  // Three requests move four counters, because the first counts both as a miss and as stored.
  for (const char* line : {"quellmir_cache_total{result=\"hit\"} 1", "quellmir_cache_total{result=\"miss\"} 1",
                           "quellmir_cache_total{result=\"stored\"} 1", "quellmir_cache_total{result=\"skipped\"} 1"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  }
  // Only the presence of these two is checked; their values are left open.
  EXPECT_NE(metrics.find("quellmir_cache_entries "), std::string::npos);
  EXPECT_NE(metrics.find("quellmir_cache_bytes "), std::string::npos);
}

// Similar requests: the same conversation with another latest user message, compared by
// vectors the fake embeddings endpoint is told to give.
class SimilarAnswers : public AnswerCache {
 protected:
  // Replaces the base SetUp, so the first proxy of these tests already has the embeddings
  // settings.
  void SetUp() override { start_similar(); }
  // Without an endpoint the fixture's own fake is used; a given string, even an empty one, is
  // taken as it stands. Calling this again within a test restarts the proxy over the same store.
  void start_similar(std::optional<std::string> endpoint = std::nullopt, float threshold = 0.9f) {
    proxy_.reset();
    auto c = make_config();
    c.cache.embeddings_endpoint = endpoint.value_or(embed_.url("/v1"));
    c.cache.embeddings_model = "embed-test";
    // Short, so that the case of an endpoint that never answers ends quickly.
    c.cache.embeddings_timeout_ms = 200;
    c.cache.similarity_threshold = threshold;
    proxy_.emplace(c);
  }
  // The next embedding the endpoint gives.
  void next_vector(std::string_view numbers) {
    // `numbers` is the inside of a JSON array, such as "1, 0, 0". The reply serves one embeddings
    // request, so it has to be queued just before the ask() that triggers it.
    embed_.push(FakeReply::json(R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[)" +
                                std::string(numbers) + R"(]}],"model":"embed-test"})"));
  }
  // A missing cache header reads as "none", so `want` is "hit", "miss" or "none". The body is
  // returned for tests that compare answers.
  std::string ask(const std::string& body, std::string_view want) {
    const auto answer = proxy_->chat(body);
    EXPECT_EQ(answer.status, 200u) << body;
    EXPECT_EQ(answer.header("x-quellmir-cache").value_or("none"), want) << body;
    return answer.body;
  }
  std::string metrics() { return proxy_->get("/metrics").body; }

  FakeOpenAi embed_;
};

// `latest` goes last, which makes it the message that is embedded; the `earlier` ones have to
// match exactly for a similar hit. `earlier` is a copy, so appending to it does not touch the
// caller's list.
std::string conversation(std::vector<std::string> earlier, std::string latest, std::string_view members = kCold) {
  earlier.push_back(std::move(latest));
  return chat_body("gpt-test", earlier, members);
}

TEST_F(SimilarAnswers, ASimilarLatestMessageIsAnsweredFromTheStoredEntry) {
  upstream_.push(FakeReply::completion("use an LRU"));
  next_vector("1, 0, 0");
  const std::string first = ask(conversation({"we talk caches"}, "design a cache"), "miss");
  // Against the stored (1, 0, 0) the dot product is 0.98 and the cosine about 0.994, both above
  // the threshold of 0.9.
  next_vector("0.98, 0.1, 0.05");
  EXPECT_EQ(ask(conversation({"we talk caches"}, "please design a cache"), "hit"), first);
  EXPECT_EQ(upstream_.request_count(), 1u);

  // What the endpoint was asked: the latest user message's text with the configured model.
  const auto asked = embed_.requests();
  // The miss asks for an embedding as well, since its vector is what later requests are compared
  // with.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].target, "/v1/embeddings");
  EXPECT_EQ(asked[0].body, R"({"input":"design a cache","model":"embed-test"})");
  EXPECT_EQ(asked[1].body, R"({"input":"please design a cache","model":"embed-test"})");

  // A hit by similarity counts in the general hit counter and also in its own.
  const auto m = metrics();
  for (const char* line : {"quellmir_cache_similar_hits_total 1", "quellmir_cache_total{result=\"hit\"} 1",
                           "quellmir_cache_total{result=\"miss\"} 1", "quellmir_cache_total{result=\"stored\"} 1"}) {
    EXPECT_NE(m.find(line), std::string::npos) << line << "\n" << m;
  }
}

TEST_F(SimilarAnswers, MissesWhenNotSimilarEnoughOrTheEarlierConversationDiffers) {
  next_vector("1, 0, 0");
  ask(conversation({"we talk caches"}, "design a cache"), "miss");
  // At right angles to the first vector, so the similarity is 0.
  next_vector("0, 1, 0");
  ask(conversation({"we talk caches"}, "write a poem"), "miss");
  // The same text, compared: only the latest user message may differ.
  next_vector("1, 0, 0");
  ask(conversation({"we talk queues"}, "design a cache"), "miss");
  next_vector("1, 0, 0");
  // Same messages and same vector, but `max_tokens` differs, so the other request members must
  // match too.
  ask(conversation({"we talk caches"}, "design a cache", R"(,"temperature":0,"max_tokens":9)"), "miss");
  EXPECT_EQ(upstream_.request_count(), 4u);
  EXPECT_NE(metrics().find("quellmir_cache_similar_hits_total 0"), std::string::npos);

  // A stored answer found by similarity is as good as one stored under its own text:
  // the poem's entry answers a request close to it.
  next_vector("0.1, 1, 0");
  // The cosine is about 0.995 with the poem's (0, 1, 0) and about 0.1 with the cache entry's (1,
  // 0, 0), so only the poem's entry is close enough.
  ask(conversation({"we talk caches"}, "write me a poem"), "hit");
  EXPECT_EQ(upstream_.request_count(), 4u);
}

TEST_F(SimilarAnswers, StreamsAreFoundBySimilarityAndReplayed) {
  upstream_.set_default(FakeReply::sse(kEvents));
  const std::string members = R"(,"temperature":0,"stream":true)";
  next_vector("1, 0, 0");
  ask(conversation({}, "design a cache", members), "miss");
  next_vector("1, 0.01, 0");
  EXPECT_EQ(ask(conversation({}, "design a cache!", members), "hit"), events_text(false));
  // The unstreamed question is another conversation.
  next_vector("1, 0, 0");
  // The vector equals the stored stream's, so only the missing `stream` member can cause this
  // miss.
  ask(conversation({}, "design a cache"), "miss");
  EXPECT_EQ(upstream_.request_count(), 2u);
}

// The endpoint failing in any way makes a miss, and the request is served as usual.
TEST_F(SimilarAnswers, AnEndpointThatFailsMakesAMiss) {
  next_vector("1, 0, 0");
  // Stores an entry with a good vector, so there is something a failed lookup could wrongly match.
  ask(conversation({}, "design a cache"), "miss");
  const struct {
    const char* name;
    FakeReply reply;
  } failures[] = {
      {"error status", FakeReply::json(R"({"error":{"message":"no"}})", 500)},
      {"no vector", FakeReply::json(R"({"data":[]})")},
      {"not numbers", FakeReply::json(R"({"data":[{"embedding":["a","b","c"]}]})")},
      {"not JSON", FakeReply::text(200, "nope")},
      {"no answer within the time limit", FakeReply::hang()},
  };
  std::size_t upstream = upstream_.request_count();
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    embed_.push(f.reply);
    // Each its own text: a miss is stored under its exact key.
    ask(conversation({}, std::string("please design a cache, ") + f.name), "miss");
    // Each failure costs exactly one more upstream call, so the expected total is raised inside
    // the comparison.
    EXPECT_EQ(upstream_.request_count(), ++upstream);
  }

  // Nobody listening.
  RefusingPort refusing;
  // The store survives this restart, so the entry from the start of the test is still there while
  // the endpoint refuses connections.
  start_similar(refusing.url("/v1"));
  ask(conversation({}, "please design a cache"), "miss");
  EXPECT_EQ(upstream_.request_count(), ++upstream);
}

TEST_F(SimilarAnswers, NoEmbeddingIsAskedForWithoutTheEndpointAThresholdBelowOneOrAnEligibleRequest) {
  // Too warm to be eligible, and the next request opts out by header; neither may cause an
  // embedding to be asked for.
  ask(conversation({}, "warm", R"(,"temperature":0.7)"), "none");
  EXPECT_EQ(proxy_->chat(conversation({}, "skipped"), "x-quellmir-cache: skip\r\n").status, 200u);
  EXPECT_EQ(embed_.request_count(), 0u);

  const struct {
    std::string endpoint;
    float threshold;
    std::string text;
  } settings[] = {{"", 0.5f, "design a cache"}, {embed_.url("/v1"), 1.0f, "design a queue"}};
  // Exact matching goes on working under both settings: miss, then hit, then a miss for the
  // changed wording. Each row has its own text because the store outlives the restart, and a
  // repeated text would make the second row's first request a hit.
  for (const auto& c : settings) {
    start_similar(c.endpoint, c.threshold);
    ask(conversation({}, c.text), "miss");
    ask(conversation({}, c.text), "hit");
    ask(conversation({}, c.text + ", please"), "miss");
  }
  EXPECT_EQ(embed_.request_count(), 0u);
}

TEST_F(AnswerCache, BrokenStoreTurnsTheCacheOffAndRequestsAreServed) {
  // SetUp has already started a proxy on this directory, so it is stopped before its store file is
  // overwritten.
  proxy_.reset();
  std::filesystem::create_directories(dir_.path() / "cache");
  {
    // Opening for output truncates the file, so its whole content becomes 4096 bytes that lack
    // SQLite's header.
    std::ofstream f(dir_.path() / "cache" / "answers.sqlite3", std::ios::binary);
    f << std::string(4096, 'x');
  }
  // In place before start(), so that a warning logged while the store is being opened is caught.
  log::Capture cap("quellmir::server=warn");
  start();
  const auto first = proxy_->chat(remote_body());
  const auto second = proxy_->chat(remote_body());
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(second.status, 200u);
  EXPECT_FALSE(second.header("x-quellmir-cache").has_value());
  EXPECT_EQ(upstream_.request_count(), 2u);
  const auto lines = cap.messages("quellmir::server");
  // Exactly one line: the failure is reported once and not again for each request.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Answer cache off: cannot use ")) << lines[0];
}

}  // namespace
}  // namespace quellmir::server
