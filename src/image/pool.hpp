#pragma once
// A small pool of threads for blocking work (decoding, encoding, OCR), so that event
// loops never wait on it.

#include <algorithm>
#include <cstddef>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmir::image {

class BlockingPool {
 public:
  /// `threads` workers; 0 for one per core, at most four.
  explicit BlockingPool(std::size_t threads = 0) : pool_(size_for(threads)) {}
  /// Waits for the work already queued.
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Runs `work` on a pool thread; the caller resumes on its own executor with the result.
  /// `work` and what it refers to must live until it returns (awaiting keeps the caller's
  /// frame alive).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
    using Result = std::invoke_result_t<F&>;
    co_return co_await boost::asio::co_spawn(
        pool_.get_executor(),
        [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
        boost::asio::use_awaitable);
  }

 private:
  static std::size_t size_for(std::size_t threads) {
    if (threads > 0) return threads;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  }

  boost::asio::thread_pool pool_;
};

}  // namespace quellmir::image
