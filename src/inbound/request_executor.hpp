#pragma once
// The executor a request's coroutines run on: the connection's own, wrapped so that
// every function it runs sees the request's id as the thread's current one
// (log::RequestScope). Each resumption of the request's coroutines passes through it, so
// whatever they log, and whatever they send on, carries the id without being handed it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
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
#include "text/small_pool.hpp"

namespace quellmir::http {

/// Wraps any executor (the connection's, type-erased) with a request's id.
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

namespace detail {

/// What the copies of one request's StrandRequestExecutor share: the connection's strand
/// and the request's id. Counted by hand so that the executor stays two words.
struct RequestStrandState {
  RequestStrandState(IoStrand s, std::uint64_t i) noexcept : strand(std::move(s)), id(i) {}
  std::atomic<std::uint32_t> refs{1};
  IoStrand strand;
  std::uint64_t id;
};

inline RequestStrandState* make_request_strand_state(const IoStrand& strand, std::uint64_t id) {
  text::SmallPoolAllocator<RequestStrandState> alloc;
  RequestStrandState* p = alloc.allocate(1);
  return new (p) RequestStrandState(strand, id);
}

inline void retain(RequestStrandState* s) noexcept {
  if (s != nullptr) s->refs.fetch_add(1, std::memory_order_relaxed);
}

inline void release(RequestStrandState* s) noexcept {
  if (s == nullptr || s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  s->~RequestStrandState();
  text::SmallPoolAllocator<RequestStrandState>().deallocate(s, 1);
}

}  // namespace detail

/// The request executor over an IoStrand, small enough for any_io_executor to hold in
/// place: every co_spawn and every I/O completion puts the request's executor into an
/// any_io_executor, and a larger one costs a heap allocation each time. Two words: the
/// shared strand and id (made once per request, from the small-block pool), and the
/// io_context's executor, whose type and value carry the properties required of this one
/// (outstanding work, blocking, relationship). Functions run on the shared strand.
template <typename IoExecutor = boost::asio::io_context::executor_type>
class StrandRequestExecutor {
 public:
  StrandRequestExecutor(const IoStrand& strand, std::uint64_t id)
      : state_(detail::make_request_strand_state(strand, id)), io_(strand.get_inner_executor()) {}
  StrandRequestExecutor(detail::RequestStrandState* state, IoExecutor io) noexcept
      : state_(state), io_(std::move(io)) {
    detail::retain(state_);
  }
  StrandRequestExecutor(const StrandRequestExecutor& other) noexcept : state_(other.state_), io_(other.io_) {
    detail::retain(state_);
  }
  StrandRequestExecutor(StrandRequestExecutor&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), io_(std::move(other.io_)) {}
  StrandRequestExecutor& operator=(StrandRequestExecutor other) noexcept {
    std::swap(state_, other.state_);
    io_ = std::move(other.io_);
    return *this;
  }
  ~StrandRequestExecutor() { detail::release(state_); }

  template <typename Property>
  auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const IoExecutor&>(), p)) {
    return boost::asio::query(io_, p);
  }

  template <typename Property,
            typename = decltype(boost::asio::require(std::declval<const IoExecutor&>(), std::declval<const Property&>()))>
  auto require(const Property& p) const {
    using Result = std::decay_t<decltype(boost::asio::require(io_, p))>;
    return StrandRequestExecutor<Result>(state_, boost::asio::require(io_, p));
  }

  template <typename Property,
            typename = decltype(boost::asio::prefer(std::declval<const IoExecutor&>(), std::declval<const Property&>()))>
  auto prefer(const Property& p) const {
    using Result = std::decay_t<decltype(boost::asio::prefer(io_, p))>;
    return StrandRequestExecutor<Result>(state_, boost::asio::prefer(io_, p));
  }

  template <typename Function>
  void execute(Function&& f) const {
    namespace execution = boost::asio::execution;
    auto wrapped = [id = state_->id, f = std::forward<Function>(f)]() mutable {
      const log::RequestScope scope(id);
      std::move(f)();
    };
    if (boost::asio::query(io_, execution::blocking) == execution::blocking.never) {
      boost::asio::require(state_->strand, execution::blocking.never).execute(std::move(wrapped));
    } else {
      state_->strand.execute(std::move(wrapped));
    }
  }

  friend bool operator==(const StrandRequestExecutor& a, const StrandRequestExecutor& b) noexcept {
    return a.state_ == b.state_ && a.io_ == b.io_;
  }
  friend bool operator!=(const StrandRequestExecutor& a, const StrandRequestExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <typename>
  friend class StrandRequestExecutor;

  detail::RequestStrandState* state_;
  IoExecutor io_;
};

static_assert(sizeof(StrandRequestExecutor<>) <= sizeof(std::shared_ptr<void>) + sizeof(void*),
              "any_io_executor holds a StrandRequestExecutor in place only up to this size");

/// Calls `f` with an executor that carries `id` over `connection`: over its strand itself
/// when `connection` holds an IoStrand, else over `connection` as it is.
template <typename F>
decltype(auto) with_request_executor(const boost::asio::any_io_executor& connection, std::uint64_t id, F&& f) {
  if (const auto* strand = connection.target<IoStrand>()) {
    return std::forward<F>(f)(StrandRequestExecutor<>(*strand, id));
  }
  return std::forward<F>(f)(RequestExecutor(connection, id));
}

}  // namespace quellmir::http
