#pragma once
// Runtime threads for tests: coroutines are started on them and awaited from
// the test body with a bound.

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace quellmir::testing_support {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 1) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  /// Waits for the work left behind (abandoned transfers) to drain, then joins.
  ~Runtime() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  /// Stops at once, leaving queued work undone, and joins the threads; for tear-downs
  /// where another runtime still holds work that would complete into this one.
  void stop() {
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  /// Runs the coroutine on a strand of its own on this runtime (as the server runs each
  /// connection) and returns its result; throws when it has not finished within `bound`.
  template <class T>
  T run(boost::asio::awaitable<T> aw, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    if constexpr (std::is_void_v<T>) {
      auto fut = boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(aw), boost::asio::use_future);
      wait(fut, bound);
      fut.get();
    } else {
      // co_spawn wants a default-constructible result.
      auto wrapped = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(a));
      };
      auto fut = boost::asio::co_spawn(boost::asio::make_strand(io_), wrapped(std::move(aw)), boost::asio::use_future);
      wait(fut, bound);
      return std::move(*fut.get());
    }
  }

 private:
  template <class F>
  static void wait(F& fut, std::chrono::milliseconds bound) {
    if (fut.wait_for(bound) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace quellmir::testing_support
