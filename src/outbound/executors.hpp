#pragma once
// Where the server's connections and the outbound connection pools run: one executor,
// or one executor per worker thread's io_context. The process decides the worker count
// once and hands this value down.

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace quellmir::http {

/// A non-empty list of executors.
class Executors {
 public:
  /// Everything on `executor` (tests, a single thread).
  explicit Executors(boost::asio::any_io_executor executor) : list_{std::move(executor)} {}

  /// One executor per worker thread, each of its own io_context; nullopt for an empty list.
  static std::optional<Executors> per_worker(std::vector<boost::asio::any_io_executor> workers) {
    if (workers.empty()) return std::nullopt;
    return Executors(std::move(workers));
  }

  /// Every executor, in order; never empty.
  const std::vector<boost::asio::any_io_executor>& all() const noexcept { return list_; }

 private:
  explicit Executors(std::vector<boost::asio::any_io_executor> list) : list_(std::move(list)) {}

  std::vector<boost::asio::any_io_executor> list_;
};

}  // namespace quellmir::http
