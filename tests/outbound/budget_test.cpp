// The answer budget and whole-answer reads held in it: room taken as bytes come, waits
// for room that end in time or run out, and room given back on every way out.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "outbound/budget.hpp"
#include "outbound/client_test_helpers.hpp"
#include "support/case_name.hpp"
#include "support/fake_openai.hpp"

namespace quellmir::http::client_test {
namespace {

using testing_support::FakeOpenAi;
using testing_support::Reply;
using Clock = std::chrono::steady_clock;

// Checks a shared byte budget on its own, then as the limit on whole-answer reads. The first tests
// call try_take, take, give_back and a lease directly, with small numbers against a budget of 100.
// The later ones hand an 8 MiB budget to a client, let a fake server send the body, and compare
// used() during and after the read. Room is tracked by one shared counter, so a test that ends
// with used() at its expected value shows that nothing leaked and nothing was returned twice.
constexpr std::size_t kMiB = 1024 * 1024;

// The first 60 leave 40 free, so another 60 has to wait. Once the giver returns the first 60, the
// waiter fits, and the final 60 in use belong to it alone.
TEST(AnswerBudget, WaitingTakerGetsRoomGivenBackInTime) {
  Runtime rt;
  auto budget = std::make_shared<AnswerBudget>(100);
  ASSERT_TRUE(budget->try_take(60));
  EXPECT_FALSE(budget->try_take(60));
  // Given back from another thread, most likely while the taker waits on its runtime
  // (given back before its wait begins, the room is simply there).
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    budget->give_back(60);
  });
  // The 10 s deadline is far beyond the giver's 50 ms, so a false result means the waiter missed
  // the room, not that time was short.
  const bool took = rt.run(budget->take(60, Clock::now() + 10s));
  giver.join();
  EXPECT_TRUE(took);
  EXPECT_EQ(budget->used(), 60u);
}

TEST(AnswerBudget, WaitRunsOutOrIsRefusedWithoutTakingAnything) {
  Runtime rt;
  auto budget = std::make_shared<AnswerBudget>(100);
  ASSERT_TRUE(budget->try_take(60));
  // With 60 in use only 40 are free, so 41 misses by one and the wait has to run to its 50 ms
  // deadline.
  EXPECT_FALSE(rt.run(budget->take(41, Clock::now() + 50ms)));
  // More than the whole budget never fits: refused without a wait.
  EXPECT_FALSE(rt.run(budget->take(101, Clock::now() + 10s), 1s));
  // Neither failed take may leave a partial claim: the count is still the 60 from the start.
  EXPECT_EQ(budget->used(), 60u);
  budget->give_back(60);
  EXPECT_EQ(budget->used(), 0u);
}

TEST(AnswerBudget, CancelledTakerLeavesNothingBehind) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt;
  auto budget = std::make_shared<AnswerBudget>(100);
  ASSERT_TRUE(budget->try_take(100));
  const auto raced = rt.run([&]() -> asio::awaitable<std::variant<bool, std::monostate>> {
    // The || operator cancels the side that loses and waits for it to finish, so the pending take
    // has fully unwound before the budget is looked at again.
    co_return co_await (budget->take(10, Clock::now() + 10s) || sleep_for(30ms));
  }());
  // Index 1 is the sleep: the full budget kept the take waiting until it was cancelled.
  EXPECT_EQ(raced.index(), 1u);
  // A waiter left in the queue would claim its 10 now, and the count below would read 10 instead
  // of 0.
  budget->give_back(100);
  EXPECT_EQ(budget->used(), 0u);
}

TEST(AnswerBudget, LeaseGivesBackWhatItHoldsWhenMovedAndDestroyed) {
  auto budget = std::make_shared<AnswerBudget>(100);
  {
    BudgetLease a(budget);
    EXPECT_TRUE(a.try_hold(30));
    // try_hold names the total to hold, not an amount to add: asking for 20 while holding 30
    // succeeds and changes nothing.
    EXPECT_TRUE(a.try_hold(20));  // already held
    // A total above the whole budget is refused, and the 30 already held stay held, as the checks
    // after the move show.
    EXPECT_FALSE(a.try_hold(101));
    BudgetLease b = std::move(a);
    // The moved-from lease must report zero, or both destructors would give back the same 30.
    EXPECT_EQ(a.held(), 0u);
    EXPECT_EQ(b.held(), 30u);
    EXPECT_EQ(budget->used(), 30u);
  }
  EXPECT_EQ(budget->used(), 0u);
}

// ---- whole-answer reads held in a budget ---------------------------------------------

struct ReadCase {
  const char* name;
  bool announced;  // with a content-length, else chunked
};

class BudgetedRead : public ::testing::TestWithParam<ReadCase> {
 protected:
  // Builds the same body in either framing. The chunked form sends whole 256 KiB pieces, so 4 MiB
  // becomes 16 of them; a size that is not a multiple of 256 KiB would lose its remainder.
  Reply answer(std::size_t size) const {
    if (GetParam().announced) return Reply::json(std::string(size, 'a'));
    std::vector<Reply::Chunk> chunks;
    for (std::size_t i = 0; i < size / (256 * 1024); ++i) chunks.push_back({std::string(256 * 1024, 'a'), 0ms});
    return Reply::stream(std::move(chunks), "application/json");
  }
};

TEST_P(BudgetedRead, BodyHoldsItsBytesUntilItsLeaseGoes) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(answer(4 * kMiB));
  auto budget = std::make_shared<AnswerBudget>(8 * kMiB);
  Client client = make_client(rt, {.total_timeout = 20s, .answer_budget = budget});
  const auto [size, held] = rt.run([&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto resp = co_await client.send(post(fake.url()));
    if (!resp) throw std::runtime_error(resp.error().message);
    // The 6 MiB cap on the read is above the 4 MiB body and below the 8 MiB budget, so neither
    // limit gets in the way here.
    auto body = co_await resp->read_all(6 * kMiB);
    if (!body) throw std::runtime_error(body.error().display());
    // Takes the hold over from the response. The lease lives until the coroutine ends, so used()
    // in the next statement still counts the body.
    BudgetLease lease = resp->take_lease();
    co_return std::pair{body->size(), budget->used()};
  }());
  EXPECT_EQ(size, 4 * kMiB);
  // The body's bytes (and at most one step and one read beyond them while it came).
  EXPECT_GE(held, 4 * kMiB);
  EXPECT_LE(held, 5 * kMiB + 16 * 1024);
  EXPECT_EQ(budget->used(), 0u);
}

TEST_P(BudgetedRead, NoRoomInTimeFailsAsBusyAndHoldsNothing) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(answer(4 * kMiB));
  auto budget = std::make_shared<AnswerBudget>(8 * kMiB);
  // Leaves 2 MiB free for a 4 MiB body, so the read starts but cannot finish.
  ASSERT_TRUE(budget->try_take(6 * kMiB));  // another answer's
  Client client = make_client(rt, {.total_timeout = 20s, .answer_budget = budget});
  const auto failed = rt.run([&]() -> asio::awaitable<BodyResult> {
    auto resp = co_await client.send(post(fake.url()));
    if (!resp) throw std::runtime_error(resp.error().message);
    // Keeps the wait for room short, well under the 20 s allowed for the whole transfer.
    resp->set_idle_limit(200ms);
    co_return co_await resp->read_all(6 * kMiB);
  }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "server busy, answer buffers full");
  // Only the 6 MiB taken up front remain; whatever the failed read had gathered is back.
  EXPECT_EQ(budget->used(), 6 * kMiB);
}

TEST_P(BudgetedRead, RoomGivenBackDuringTheWaitLetsTheReadFinish) {
  Runtime rt(2);
  FakeOpenAi fake;
  fake.push(answer(4 * kMiB));
  auto budget = std::make_shared<AnswerBudget>(8 * kMiB);
  ASSERT_TRUE(budget->try_take(6 * kMiB));
  Client client = make_client(rt, {.total_timeout = 20s, .answer_budget = budget});
  std::thread giver([&] {
    // Waits for the request to reach the server, in at most 2000 steps of 1 ms, so that the room
    // is not given back before the exchange has begun.
    for (int i = 0; i < 2000 && fake.request_count() == 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // the read is waiting by now, or soon finds room
    budget->give_back(6 * kMiB);
  });
  const auto body = rt.run([&]() -> asio::awaitable<BodyResult> {
    auto resp = co_await client.send(post(fake.url()));
    if (!resp) throw std::runtime_error(resp.error().message);
    // Long enough to outlast the giver's 100 ms pause, unlike the 200 ms that makes the previous
    // test fail.
    resp->set_idle_limit(10s);
    co_return co_await resp->read_all(6 * kMiB);
  }());
  giver.join();
  ASSERT_TRUE(body.has_value()) << body.error().display();
  EXPECT_EQ(body->size(), 4 * kMiB);
  EXPECT_EQ(budget->used(), 0u);  // the response is gone, and its lease with it
}

TEST(BudgetedRead, FailedReadGivesBackWhatItHeld) {
  Runtime rt;
  FakeOpenAi fake;
  // Announces 4 MiB but closes after 2 MiB, so the read fails while it has bytes to account for.
  fake.push(Reply::close_mid_body(std::string(2 * kMiB, 'a'), 4 * kMiB));
  auto budget = std::make_shared<AnswerBudget>(8 * kMiB);
  Client client = make_client(rt, {.total_timeout = 20s, .answer_budget = budget});
  const auto body = rt.run([&]() -> asio::awaitable<BodyResult> {
    auto resp = co_await client.send(post(fake.url()));
    if (!resp) throw std::runtime_error(resp.error().message);
    auto read = co_await resp->read_all(6 * kMiB);
    // Given back by the failure itself, not by the response's end.
    if (budget->used() != 0) throw std::runtime_error("room still held after the failure");
    co_return read;
  }());
  EXPECT_FALSE(body.has_value());
  EXPECT_EQ(budget->used(), 0u);
}

TEST(BudgetedRead, AbandonedReadGivesBackWhatItHeld) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt;
  FakeOpenAi fake;
  // Half the answer, then nothing for longer than the test.
  fake.push(Reply::stream({{std::string(2 * kMiB, 'a'), 0ms}, {"b", 60s}}, "application/json"));
  auto budget = std::make_shared<AnswerBudget>(8 * kMiB);
  Client client = make_client(rt, {.total_timeout = 20s, .answer_budget = budget});
  const std::size_t held_meanwhile = rt.run([&]() -> asio::awaitable<std::size_t> {
    auto resp = co_await client.send(post(fake.url()));
    if (!resp) throw std::runtime_error(resp.error().message);
    std::size_t seen = 0;
    // Polls until the first 2 MiB are counted, for a bounded number of steps. It records the
    // figure before returning, because its return is what cancels the read.
    auto watch = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2000 && budget->used() < 2 * kMiB; ++i) co_await sleep_for(1ms);
      seen = budget->used();
    };
    co_await (resp->read_all(6 * kMiB) || watch());
    co_return seen;
  }());
  // Shows that the read really held room when it was dropped; without this the zero below could
  // pass trivially.
  EXPECT_GE(held_meanwhile, 2 * kMiB);
  EXPECT_EQ(budget->used(), 0u);
}

// Runs the parameterised reads once with the length known in advance and once without it, since
// the reader can't know the final size of a chunked body at the start.
INSTANTIATE_TEST_SUITE_P(Answers, BudgetedRead,
                         ::testing::ValuesIn(std::vector<ReadCase>{{"Announced", true}, {"Chunked", false}}),
                         testing_support::CaseName());

}  // namespace
}  // namespace quellmir::http::client_test
