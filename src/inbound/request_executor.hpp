#pragma once
// The executor a request's coroutines run on: the connection's own, wrapped so that
// every function it runs sees the request's id as the thread's current one
// (log::RequestScope). Each resumption of the request's coroutines passes through it, so
// whatever they log, and whatever they send on, carries the id without being handed it.

#include <cstdint>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include "log/log.hpp"

namespace quellmir::http {

/// `Inner` is the executor wrapped: any_io_executor in general, or the connection's
/// strand itself when its type is known. The concrete strand saves what a nested
/// any_io_executor costs: a query through it (each time the wrapper is itself put into an
/// any_io_executor, as every co_spawn and I/O completion does) allocates its answer.
template <typename Inner>
class BasicRequestExecutor {
 public:
  BasicRequestExecutor(Inner inner, std::uint64_t id) noexcept : inner_(std::move(inner)), id_(id) {}

  template <typename Property>
  auto query(const Property& p) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <typename Property,
            typename = decltype(boost::asio::require(std::declval<const Inner&>(), std::declval<const Property&>()))>
  auto require(const Property& p) const {
    using Result = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return BasicRequestExecutor<Result>(boost::asio::require(inner_, p), id_);
  }

  template <typename Property,
            typename = decltype(boost::asio::prefer(std::declval<const Inner&>(), std::declval<const Property&>()))>
  auto prefer(const Property& p) const {
    using Result = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return BasicRequestExecutor<Result>(boost::asio::prefer(inner_, p), id_);
  }

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute([id = id_, f = std::forward<Function>(f)]() mutable {
      const log::RequestScope scope(id);
      std::move(f)();
    });
  }

  friend bool operator==(const BasicRequestExecutor& a, const BasicRequestExecutor& b) noexcept {
    return a.id_ == b.id_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const BasicRequestExecutor& a, const BasicRequestExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::uint64_t id_;
};

using RequestExecutor = BasicRequestExecutor<boost::asio::any_io_executor>;

/// The strand connections run on when they are served by an io_context (see
/// connection_strand in server.cpp).
using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

/// Calls `f` with an executor that carries `id` over `connection`: over its strand itself
/// when `connection` holds an IoStrand, else over `connection` as it is.
template <typename F>
decltype(auto) with_request_executor(const boost::asio::any_io_executor& connection, std::uint64_t id, F&& f) {
  if (const auto* strand = connection.target<IoStrand>()) {
    return std::forward<F>(f)(BasicRequestExecutor<IoStrand>(*strand, id));
  }
  return std::forward<F>(f)(RequestExecutor(connection, id));
}

}  // namespace quellmir::http
