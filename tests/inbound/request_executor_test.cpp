/*
 * Drives the per-request executor through a single-threaded io_context and checks what its
 * handlers observe. A request id goes in with the connection's executor, and
 * log::current_request_id() read inside a handler shows whether it came along. No test starts a
 * thread: work queues up until the test calls run() or poll(), so handlers run on the test's own
 * thread in a predictable order.
 */
#include "inbound/request_executor.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "log/log.hpp"

namespace quellmir::http {
namespace {

namespace asio = boost::asio;
namespace execution = asio::execution;

// The connection's executor as the server has it: an io_context strand, type-erased.
struct StrandRequestExecutorTest : testing::Test {
  asio::io_context io{1};
  // Built from io, so it must stay declared after it; it is then also destroyed first.
  asio::any_io_executor connection = asio::make_strand(io);
};

TEST_F(StrandRequestExecutorTest, IsChosenForAnIoStrandAndHeldInPlace) {
  with_request_executor(connection, 7, [](const auto& ex) {
    EXPECT_TRUE((std::is_same_v<std::decay_t<decltype(ex)>, StrandRequestExecutor<>>));
    const asio::any_io_executor erased = ex;
    // target() returns null unless the wrapper holds exactly this type, so this fails if the
    // executor was wrapped in another layer.
    EXPECT_NE(erased.target<StrandRequestExecutor<>>(), nullptr);
  });
  const asio::any_io_executor plain = io.get_executor();
  with_request_executor(plain, 7, [](const auto& ex) {
    EXPECT_TRUE((std::is_same_v<std::decay_t<decltype(ex)>, RequestExecutor>));
  });
}

TEST_F(StrandRequestExecutorTest, EverythingItRunsSeesTheIdAndNothingElseDoes) {
  std::map<std::string, std::uint64_t> seen;
  auto note = [&](const char* what) { seen[what] = log::current_request_id(); };
  with_request_executor(connection, 41, [&](const auto& ex) {
    asio::post(ex, [&] { note("post"); });
    // The test thread is not inside the strand here, so even dispatch queues its handler until
    // io.run().
    asio::dispatch(ex, [&] { note("dispatch"); });
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          note("coroutine");
          // Resumed after a timer: the completion comes back through the executor.
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
          note("resumed");
        },
        asio::detached);
  });
  // Shares the strand with the handlers above but bypasses the request executor, so reading 0
  // shows that the id does not leak between handlers.
  asio::post(connection, [&] { note("connection"); });
  io.run();
  EXPECT_EQ(seen, (std::map<std::string, std::uint64_t>{
                      {"post", 41}, {"dispatch", 41}, {"coroutine", 41}, {"resumed", 41}, {"connection", 0}}));
  EXPECT_EQ(log::current_request_id(), 0u);
}

TEST_F(StrandRequestExecutorTest, NeverBlockingDefersAndPossiblyRunsInline) {
  std::vector<int> order;
  StrandRequestExecutor<> ex(*connection.target<IoStrand>(), 3);
  asio::post(ex, [&] {
    // Queued behind the running handler, so 2 comes last: the inline call pushes 1, the handler
    // pushes 0, then the strand runs this one, giving 1, 0, 2.
    asio::require(ex, execution::blocking.never).execute([&] { order.push_back(2); });
    ex.execute([&] { order.push_back(1); });  // inside the strand already: runs now
    order.push_back(0);
  });
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 0, 2}));
}

TEST_F(StrandRequestExecutorTest, TrackedCopiesKeepTheContextRunning) {
  StrandRequestExecutor<> ex(*connection.target<IoStrand>(), 5);
  {
    const auto tracked = asio::prefer(ex, execution::outstanding_work.tracked);
    const asio::any_io_executor erased = tracked;
    // poll() stops a context that has no outstanding work. Nothing is queued, so only the tracked
    // copies keep it from stopping.
    io.poll();
    EXPECT_FALSE(io.stopped());
    EXPECT_EQ(asio::query(erased, execution::outstanding_work), execution::outstanding_work.tracked);
  }
  // Both tracked copies ended with the scope; ex is still alive but untracked, so the context now
  // runs out of work.
  io.poll();
  EXPECT_TRUE(io.stopped());
}

TEST_F(StrandRequestExecutorTest, CopiesCompareEqualOnlyForTheSameRequest) {
  const StrandRequestExecutor<> a(*connection.target<IoStrand>(), 9);
  const StrandRequestExecutor<> copy = a;  // NOLINT(performance-unnecessary-copy-initialization)
  const StrandRequestExecutor<> other(*connection.target<IoStrand>(), 9);
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, other);  // a second request on the same strand, even with the same id
  // Changing a property on each copy separately must not break their equality.
  EXPECT_EQ(asio::prefer(a, execution::relationship.continuation),
            asio::prefer(copy, execution::relationship.continuation));
  EXPECT_EQ(&asio::query(a, execution::context), &static_cast<asio::execution_context&>(io));
}

}  // namespace
}  // namespace quellmir::http
