#include "pipeline/classifier.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "intent/keywords.hpp"
#include "intent/model_verdict.hpp"
#include "log/log.hpp"
#include "pipeline/model_classifier.hpp"
#include "pipeline/verdict_cache.hpp"
#include "text/format.hpp"

namespace quellmir::pipeline {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quellmir::pipeline";

using Answer = std::expected<intent::IntentClassification, error::ProxyError>;
// One per waiting request, on that request's executor: the call's outcome is sent from
// whichever thread the call ends on, and the receive completes on the request's own.
using Mailbox = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;

struct KeyHash {
  std::size_t operator()(const VerdictCache::Key& key) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, key.data(), sizeof h);
    return h;
  }
};

// Most bytes of request text that, with the system text and the answer's tokens, fit
// `max-context` tokens by the estimate of a quarter token per byte; no limit for 0.
std::size_t request_text_limit(const config::LlmConfig& llm) {
  if (llm.max_context == 0) return std::numeric_limits<std::size_t>::max();
  const std::uint64_t reserved = llm.classify_max_tokens + intent::JSON_SYSTEM_PROMPT.size() / 4;
  const std::uint64_t tokens = llm.max_context > reserved ? llm.max_context - reserved : 0;
  const std::uint64_t bytes = std::min<std::uint64_t>(tokens, std::numeric_limits<std::size_t>::max() / 4) * 4;
  return static_cast<std::size_t>(bytes);
}

}  // namespace

// One model call, and the requests waiting for its outcome.
struct Flight {
  std::vector<std::shared_ptr<Mailbox>> waiting;
  // A request stopped waiting for it at its budget.
  bool background = false;
};

struct Classifier::Shared {
  llm::LlmClient llm;
  llm::CallOptions options;
  std::size_t text_limit;
  std::uint64_t max_calls;
  Clock::duration budget;
  config::RoutingConfig routing;

  // Guards the cache, the flights and the call count; held for lookups and updates
  // only, never across a wait.
  std::mutex mu;
  VerdictCache cache;
  std::unordered_map<VerdictCache::Key, std::shared_ptr<Flight>, KeyHash> flights;
  std::uint64_t calls = 0;

  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> background_cached{0};
  std::atomic<std::uint64_t> background_failed{0};

  Shared(llm::LlmClient client, const config::Config& config)
      : llm(std::move(client)),
        text_limit(request_text_limit(config.llm)),
        max_calls(config.llm.max_concurrent_calls),
        budget(std::chrono::milliseconds(
            std::min<std::uint64_t>(config.routing.classify_budget_ms, std::uint64_t{1} << 40))),
        cache(static_cast<std::size_t>(std::min<std::uint64_t>(config.routing.verdict_cache_entries,
                                                               std::numeric_limits<std::size_t>::max())),
              std::chrono::seconds(std::min<std::uint64_t>(config.routing.verdict_cache_ttl_secs,
                                                           std::uint64_t{1} << 32))) {
    if (config.llm.classify_max_tokens > 0) options.max_tokens = config.llm.classify_max_tokens;
    options.json_object = config.llm.json_mode;
  }
};

namespace {

// The call itself, detached from the request that started it: it owns what it uses, so
// it runs to its end (at most the client's time limit) whoever still waits for it.
asio::awaitable<void> run_flight(std::shared_ptr<Classifier::Shared> shared, VerdictCache::Key key,
                                 std::string request, std::shared_ptr<Flight> flight) {
  Answer answer = co_await ask_model(shared->llm, std::move(request), shared->options);
  std::vector<std::shared_ptr<Mailbox>> waiting;
  bool background = false;
  {
    std::lock_guard lock(shared->mu);
    shared->flights.erase(key);
    --shared->calls;
    if (answer) shared->cache.insert(key, *answer, Classifier::Clock::now());
    waiting = std::move(flight->waiting);
    background = flight->background;
  }
  shared->in_flight.fetch_sub(1, std::memory_order_relaxed);
  if (background) {
    (answer ? shared->background_cached : shared->background_failed).fetch_add(1, std::memory_order_relaxed);
    if (answer) {
      QLOG_DEBUG(kTarget, "Background LLM classification done: {} kept for the next request with the same text",
                 intent::category_name(answer->intent));
    }
    // Requests still waiting log the failure themselves.
    if (!answer && waiting.empty()) {
      QLOG_WARN(kTarget, "Background LLM classification failed: {}", text::log_text(answer.error().display()));
    }
  }
  for (const auto& mailbox : waiting) mailbox->try_send(boost::system::error_code(), answer);
}

// Takes a waiting request's mailbox out of its flight when the request stops waiting,
// whether it gave up or its coroutine was destroyed.
class Leave {
 public:
  Leave(std::shared_ptr<Classifier::Shared> shared, std::shared_ptr<Flight> flight, std::shared_ptr<Mailbox> mailbox)
      : shared_(std::move(shared)), flight_(std::move(flight)), mailbox_(std::move(mailbox)) {}
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;
  ~Leave() { leave(false); }

  /// Stops waiting; with `background`, the call is marked as going on without us.
  void leave(bool background) {
    if (!flight_) return;
    std::lock_guard lock(shared_->mu);
    std::erase(flight_->waiting, mailbox_);
    if (background) flight_->background = true;
    flight_.reset();
  }

 private:
  std::shared_ptr<Classifier::Shared> shared_;
  std::shared_ptr<Flight> flight_;
  std::shared_ptr<Mailbox> mailbox_;
};

Verdict keyword_verdict(const std::vector<types::ChatMessage>& messages, VerdictSource source, CacheLookup cache) {
  return Verdict{intent::classify_keywords(messages), source, cache};
}

}  // namespace

Classifier::Classifier(llm::LlmClient llm, const config::Config& config)
    : shared_(std::make_shared<Shared>(std::move(llm), config)) {}

ClassifierCounters Classifier::counters() const noexcept {
  return ClassifierCounters{.background_cached = shared_->background_cached.load(std::memory_order_relaxed),
                            .background_failed = shared_->background_failed.load(std::memory_order_relaxed),
                            .in_flight = shared_->in_flight.load(std::memory_order_relaxed)};
}

asio::awaitable<Verdict> Classifier::classify(const std::vector<types::ChatMessage>& messages,
                                              Clock::time_point start) const {
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<Shared> shared = shared_;
  std::optional<std::string> request = intent::classification_request_text(messages, shared->text_limit);
  if (!request) co_return Verdict{intent::no_user_message_verdict(), VerdictSource::Model, CacheLookup::None};

  const VerdictCache::Key key = http::sha256(*request);
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<Flight> flight;
  bool start_call = false;
  CacheLookup lookup = CacheLookup::None;
  std::uint64_t busy_calls = 0;
  std::optional<intent::IntentClassification> kept;
  {
    std::lock_guard lock(shared->mu);
    if (shared->cache.enabled()) {
      kept = shared->cache.find(key, Clock::now());
      lookup = kept ? CacheLookup::Hit : CacheLookup::Miss;
    }
    if (kept) {
      // Nothing to wait for.
    } else if (const auto found = shared->flights.find(key); found != shared->flights.end()) {
      flight = found->second;
    } else if (shared->max_calls == 0 || shared->calls < shared->max_calls) {
      flight = std::make_shared<Flight>();
      shared->flights.emplace(key, flight);
      ++shared->calls;
      start_call = true;
    } else {
      busy_calls = shared->calls;
    }
    if (flight) {
      mailbox = std::make_shared<Mailbox>(executor, 1);
      flight->waiting.push_back(mailbox);
    }
  }
  if (kept) {
    QLOG_DEBUG(kTarget, "Classification cache hit");
    co_return Verdict{std::move(*kept), VerdictSource::Cache, CacheLookup::Hit};
  }
  if (!flight) {
    QLOG_DEBUG(kTarget, "Local model busy ({} classification calls in flight), using the keyword verdict",
               busy_calls);
    co_return keyword_verdict(messages, VerdictSource::Busy, lookup);
  }
  Leave leave(shared, flight, mailbox);
  if (!start_call) QLOG_DEBUG(kTarget, "Classification joins the local model call in flight for the same text");
  if (start_call) {
    shared->in_flight.fetch_add(1, std::memory_order_relaxed);
    // A strand of the caller's executor: the call runs on the caller's worker (and its
    // connection pool) but never inside the caller's own handlers.
    asio::co_spawn(asio::make_strand(executor), run_flight(shared, key, std::move(*request), flight), asio::detached);
  }

  std::optional<Answer> answer;
  if (shared->budget > Clock::duration::zero()) {
    const auto deadline = start + shared->budget;
    asio::steady_timer timer(executor, deadline);
    auto raced = co_await (mailbox->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 0) {
      auto& [ec, received] = std::get<0>(raced);
      if (!ec) answer = std::move(received);
    }
  } else {
    auto [ec, received] = co_await mailbox->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) answer = std::move(received);
  }
  if (!answer) {
    leave.leave(true);
    QLOG_INFO(kTarget, "Classification over budget ({} ms), using the keyword verdict",
              std::chrono::duration_cast<std::chrono::milliseconds>(shared->budget).count());
    co_return keyword_verdict(messages, VerdictSource::Budget, lookup);
  }
  leave.leave(false);
  if (!*answer) {
    QLOG_WARN(kTarget, "LLM classification failed: {}, falling back to fast classifier",
              text::log_text(answer->error().display()));
    co_return keyword_verdict(messages, VerdictSource::Fallback, lookup);
  }
  co_return Verdict{std::move(**answer), VerdictSource::Model, lookup};
}

}  // namespace quellmir::pipeline
