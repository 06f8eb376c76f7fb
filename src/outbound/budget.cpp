// The answer budget: a counter under a mutex, and takers that wait on timers of their own
// executors, woken through those executors when room is given back.

#include "outbound/budget.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmir::http {

/// A taker waiting for room. Its timer is touched only on its own executor: a giver on
/// another thread posts the cancel there.
struct AnswerBudget::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

std::size_t AnswerBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool AnswerBudget::try_take(std::size_t n) {
  std::lock_guard lock(mu_);
  if (n > limit_ - used_) return false;
  used_ += n;
  return true;
}

asio::awaitable<bool> AnswerBudget::take(std::size_t n, std::chrono::steady_clock::time_point until) {
  if (n > limit_) co_return false;
  if (try_take(n)) co_return true;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->timer.expires_at(until);
  // Leaves the list however the wait ends, the coroutine's destruction included: a giver
  // must never post to a timer whose io_context is gone.
  struct Unlist {
    AnswerBudget& budget;
    const std::shared_ptr<Waiter>& waiter;
    ~Unlist() {
      std::lock_guard lock(budget.mu_);
      std::erase(budget.waiters_, waiter);
    }
  } unlist{*this, waiter};
  for (;;) {
    {
      // Checked and listed under one lock: room given back after the check wakes this wait.
      std::lock_guard lock(mu_);
      if (n <= limit_ - used_) {
        used_ += n;
        co_return true;
      }
      if (std::chrono::steady_clock::now() >= until) co_return false;
      if (std::find(waiters_.begin(), waiters_.end(), waiter) == waiters_.end()) waiters_.push_back(waiter);
    }
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

void AnswerBudget::give_back(std::size_t n) noexcept {
  if (n == 0) return;
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(n, used_);
    woken.swap(waiters_);
  }
  // Every waiter tries again; one that still finds no room lists itself anew.
  for (auto& w : woken) {
    const auto ex = w->timer.get_executor();
    asio::post(ex, [w = std::move(w)] { w->timer.cancel(); });
  }
}

BudgetLease::BudgetLease(BudgetLease&& o) noexcept
    : budget_(std::move(o.budget_)), held_(std::exchange(o.held_, 0)) {}

BudgetLease& BudgetLease::operator=(BudgetLease&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = std::move(o.budget_);
    held_ = std::exchange(o.held_, 0);
  }
  return *this;
}

bool BudgetLease::try_hold(std::size_t n) {
  if (!budget_ || n <= held_) return true;
  if (!budget_->try_take(n - held_)) return false;
  held_ = n;
  return true;
}

asio::awaitable<bool> BudgetLease::hold(std::size_t n, std::chrono::steady_clock::time_point until) {
  if (!budget_ || n <= held_) co_return true;
  const std::size_t more = n - held_;
  if (!co_await budget_->take(more, until)) co_return false;
  held_ += more;
  co_return true;
}

void BudgetLease::reset() noexcept {
  if (budget_ && held_ > 0) budget_->give_back(held_);
  held_ = 0;
}

}  // namespace quellmir::http
