#pragma once
// A small pool of threads for blocking work (decoding, encoding, OCR), so that event
// loops never wait on it.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmir::image {

namespace detail {

/// Counts the pool jobs whose callers wait on one execution context. When that context
/// is shut down (its destructor, with its threads already stopped), this service is shut
/// down before the strands and the scheduler it was registered after, and waits for those
/// jobs: each has handed its caller back to the context by then, so no job ever touches a
/// context that is gone. Decoding is bounded in time, so the wait is too.
class CallerLink : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit CallerLink(boost::asio::execution_context& context) : service(context) {}

  void begin() {
    std::lock_guard lock(mutex_);
    ++in_flight_;
  }
  /// The last touch of this object by a job: notified under the lock, so that shutdown()
  /// cannot return before the job has let go of it.
  void end() {
    std::lock_guard lock(mutex_);
    --in_flight_;
    idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
};

}  // namespace detail

class BlockingPool {
 public:
  /// Niceness of the pool's threads: below the event loops' priority, so that a decode
  /// sharing a core with a worker yields to it at once (the loops' latency, not the
  /// decode's, is what other connections see). Threads libvips starts from a pool thread
  /// inherit it.
  static constexpr int kNiceness = 10;

  /// `threads` workers; 0 for one per core, at most four.
  explicit BlockingPool(std::size_t threads = 0) : pool_(size_for(threads)) {}
  /// Waits for the work already queued.
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Runs `work` on a pool thread; the caller resumes on its own executor with the result.
  /// `work` and what it refers to must live until it returns (awaiting keeps the caller's
  /// frame alive).
  /// The caller's execution context may be stopped and destroyed while the job runs: its
  /// destruction waits for the job (see detail::CallerLink), and the caller's coroutine is
  /// then destroyed with the context's other pending work.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
    using Result = std::invoke_result_t<F&>;
    namespace asio = boost::asio;
    const auto caller = co_await asio::this_coro::executor;
    auto& link = asio::use_service<detail::CallerLink>(asio::query(caller, asio::execution::context));
    // Both live in this coroutine's frame, which the waiting handler owns.
    std::optional<Result> result;
    std::exception_ptr failure;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&](auto handler) {
          link.begin();
          // Once the handler is posted the caller may resume and its frame go: after that
          // the job uses only its own copy of the service's address.
          asio::post(pool_, [&result, &failure, &work, held = &link, handler = std::move(handler)]() mutable {
            lower_priority();
            try {
              result.emplace(work());
            } catch (...) {
              failure = std::current_exception();
            }
            {
              // The handler and the executor copy hold the caller's strand: both are let go
              // before end(), after which the context may be destroyed.
              auto resume = std::move(handler);
              const auto back = asio::get_associated_executor(resume);
              asio::post(back, std::move(resume));
            }
            held->end();
          });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }

 private:
  /// Once per pool thread; failure (e.g. a sandbox refusing it) leaves the priority as is.
  static void lower_priority() {
    thread_local const bool lowered = [] {
      return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNiceness) == 0;
    }();
    (void)lowered;
  }

  static std::size_t size_for(std::size_t threads) {
    if (threads > 0) return threads;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  }

  boost::asio::thread_pool pool_;
};

}  // namespace quellmir::image
