#pragma once
// The executor a request's coroutines run on: the connection's own, wrapped so that
// every function it runs sees the request's id as the thread's current one
// (log::RequestScope). Each resumption of the request's coroutines passes through it, so
// whatever they log, and whatever they send on, carries the id without being handed it.

#include <cstdint>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "log/log.hpp"

namespace quellmir::http {

class RequestExecutor {
 public:
  RequestExecutor(boost::asio::any_io_executor inner, std::uint64_t id) noexcept
      : inner_(std::move(inner)), id_(id) {}

  template <typename Property>
  auto query(const Property& p) const
      -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <typename Property, typename = decltype(boost::asio::require(
                                  std::declval<const boost::asio::any_io_executor&>(), std::declval<const Property&>()))>
  RequestExecutor require(const Property& p) const {
    return RequestExecutor(boost::asio::require(inner_, p), id_);
  }

  template <typename Property, typename = decltype(boost::asio::prefer(
                                  std::declval<const boost::asio::any_io_executor&>(), std::declval<const Property&>()))>
  RequestExecutor prefer(const Property& p) const {
    return RequestExecutor(boost::asio::prefer(inner_, p), id_);
  }

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute([id = id_, f = std::forward<Function>(f)]() mutable {
      const log::RequestScope scope(id);
      std::move(f)();
    });
  }

  friend bool operator==(const RequestExecutor& a, const RequestExecutor& b) noexcept {
    return a.id_ == b.id_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const RequestExecutor& a, const RequestExecutor& b) noexcept { return !(a == b); }

 private:
  boost::asio::any_io_executor inner_;
  std::uint64_t id_;
};

}  // namespace quellmir::http
