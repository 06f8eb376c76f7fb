// The blocking pool: results and exceptions come back on the caller's executor, and a
// caller's execution context can be stopped and destroyed while its job still runs.

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "image/pool.hpp"

namespace quellmir::image {
namespace {

namespace asio = boost::asio;

TEST(BlockingPool, ResultsAndExceptionsComeBackOnTheCallersStrand) {
  BlockingPool pool(2);
  asio::io_context io(1);
  auto strand = asio::make_strand(io);
  int value = 0;
  std::string error;
  bool on_strand = false;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        value = co_await pool.run([] { return 42; });
        on_strand = strand.running_in_this_thread();
        try {
          co_await pool.run([]() -> int { throw std::runtime_error("decoder gave up"); });
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(on_strand);
  EXPECT_EQ(error, "decoder gave up");
}

// A server stopped at shutdown (or a test torn down) while an image is being decoded:
// destroying the context waits for the job, and the waiting coroutine is destroyed with
// the context instead of being resumed on it afterwards.
TEST(BlockingPool, ContextDestroyedWhileAJobRunsWaitsForItAndDropsTheCaller) {
  BlockingPool pool(1);
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool frame_gone = false;
  bool resumed = false;
  struct SetOnDestruction {
    bool* flag;
    ~SetOnDestruction() { *flag = true; }
  };

  auto io = std::make_unique<asio::io_context>(1);
  asio::co_spawn(
      asio::make_strand(*io),
      [&]() -> asio::awaitable<void> {
        SetOnDestruction guard{&frame_gone};
        co_await pool.run([&] {
          started.set_value();
          released.wait();
          return 1;
        });
        resumed = true;
      },
      asio::detached);
  std::thread runner([&] { io->run(); });
  started.get_future().wait();
  io->stop();
  runner.join();

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  io.reset();  // waits for the job
  releaser.join();
  EXPECT_TRUE(frame_gone);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace quellmir::image
