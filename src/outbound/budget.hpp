#pragma once
// A process-wide bound on the answer bytes held in memory: whole-answer reads take room
// in it as their bytes come and give it back when the answer is let go.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quellmir::http {

namespace asio = boost::asio;

/// Bytes that answers read whole may hold at once, shared by every thread.
class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t limit) noexcept : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  std::size_t limit() const noexcept { return limit_; }
  /// Bytes taken and not given back.
  std::size_t used() const;

  /// Takes `n` bytes when they fit now.
  bool try_take(std::size_t n);
  /// Takes `n` bytes, waiting on the caller's executor (a strand, or an io_context run
  /// by one thread) for others to give room back until `until`. False when no room came
  /// in time, when `n` exceeds the whole budget, or when the caller was cancelled.
  asio::awaitable<bool> take(std::size_t n, std::chrono::steady_clock::time_point until);
  /// Gives back `n` bytes taken before, and wakes the waiting takers to try again.
  void give_back(std::size_t n) noexcept;

 private:
  struct Waiter;
  mutable std::mutex mu_;
  const std::size_t limit_;
  std::size_t used_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

/// Room held in a budget by one answer; given back when the lease is reset or
/// destroyed. Without a budget it holds nothing and every growth succeeds.
class BudgetLease {
 public:
  BudgetLease() = default;
  explicit BudgetLease(std::shared_ptr<AnswerBudget> budget) noexcept : budget_(std::move(budget)) {}
  BudgetLease(BudgetLease&& o) noexcept;
  BudgetLease& operator=(BudgetLease&& o) noexcept;
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  ~BudgetLease() { reset(); }

  bool bounded() const noexcept { return budget_ != nullptr; }
  std::size_t held() const noexcept { return held_; }
  /// Holds at least `n` bytes if that fits now.
  bool try_hold(std::size_t n);
  /// Holds at least `n` bytes, waiting for room until `until` (AnswerBudget::take).
  asio::awaitable<bool> hold(std::size_t n, std::chrono::steady_clock::time_point until);
  /// Gives everything back; the lease stays tied to its budget.
  void reset() noexcept;

 private:
  std::shared_ptr<AnswerBudget> budget_;
  std::size_t held_ = 0;
};

}  // namespace quellmir::http
