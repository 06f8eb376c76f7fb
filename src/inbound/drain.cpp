/*
 * Keeps a registry of parties and tells them, each on its own executor, how far shutdown has got.
 * A Watch owns its Entry while the Drain's map holds only a weak reference, so registration ends
 * with the Watch. Phases go through announce(), which posts to the entries it finds alive; begin()
 * sends the first one and later ones need further announce() calls. InFlight counts requests
 * separately in atomics, and wait_until() polls whatever condition its caller supplies.
 */
#include "inbound/drain.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmir::http {

// Shared with phase notices already posted: `on_phase` is cleared (on the party's
// executor) when the Watch goes, so a late notice finds nothing to call.
struct Drain::Watch::Entry {
  Drain::Kind kind;
  asio::any_io_executor executor;
  std::function<void(Drain::Phase)> on_phase;
};

Drain::Watch::Watch(std::shared_ptr<Drain> drain, std::shared_ptr<Entry> entry)
    : drain_(std::move(drain)), entry_(std::move(entry)) {}

Drain::Watch& Drain::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    release();
    drain_ = std::move(other.drain_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Drain::Watch::~Watch() { release(); }

void Drain::Watch::release() noexcept {
  // A default-constructed or moved-from Watch has no entry, so its destruction stops here.
  if (!entry_) return;
  entry_->on_phase = nullptr;
  {
    const std::lock_guard lock(drain_->mutex_);
    // Erased while the entry is still owned, so its address cannot be reused by a new entry while
    // it is a key.
    drain_->entries_.erase(entry_.get());
    if (entry_->kind == Kind::Connection) --drain_->connections_;
  }
  entry_.reset();
  drain_.reset();
}

Drain::Watch Drain::watch(const std::shared_ptr<Drain>& drain, Kind kind, asio::any_io_executor executor,
                          std::function<void(Phase)> on_phase) {
  auto entry = std::make_shared<Watch::Entry>(Watch::Entry{kind, std::move(executor), std::move(on_phase)});
  bool late = false;
  {
    const std::lock_guard lock(drain->mutex_);
    drain->entries_.emplace(entry.get(), entry);
    if (kind == Kind::Connection) ++drain->connections_;
    // Read under the mutex that begin() holds when it sets the flag: a party is either in the map
    // before announce() copies it or sees the flag here, so none misses Begin.
    late = drain->draining();
  }
  if (late) drain->post(entry, Phase::Begin);
  return Watch(drain, std::move(entry));
}

std::size_t Drain::begin() {
  {
    const std::lock_guard lock(mutex_);
    if (draining_.exchange(true)) return 0;
  }
  // connections() locks the same non-recursive mutex, so the block above must have ended.
  const std::size_t open = connections();
  announce(Phase::Begin);
  return open;
}

std::size_t Drain::connections() const noexcept {
  const std::lock_guard lock(mutex_);
  return connections_;
}

void Drain::announce(Phase phase) {
  std::vector<std::shared_ptr<Watch::Entry>> live;
  {
    const std::lock_guard lock(mutex_);
    live.reserve(entries_.size());
    for (const auto& [raw, weak] : entries_) {
      // Strong references let the posting happen after the mutex is released.
      if (auto entry = weak.lock()) live.push_back(std::move(entry));
    }
  }
  for (const auto& entry : live) post(entry, phase);
}

void Drain::post(const std::shared_ptr<Watch::Entry>& entry, Phase phase) {
  asio::post(entry->executor, [entry, phase] {
    if (entry->on_phase) entry->on_phase(phase);
  });
}

Drain::InFlight::InFlight(Drain* drain) noexcept : drain_(drain) {
  if (drain_ != nullptr) drain_->in_flight_.fetch_add(1, std::memory_order_relaxed);
}

Drain::InFlight::~InFlight() {
  if (drain_ == nullptr) return;
  // With three requests running at begin(), one ending leaves in_flight_ at 2 and finished_ at 1.
  if (drain_->draining()) drain_->finished_.fetch_add(1, std::memory_order_relaxed);
  drain_->in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

asio::awaitable<bool> Drain::wait_until(std::function<bool()> done,
                                        std::chrono::steady_clock::time_point deadline) {
  // The counts change on every worker thread; a short poll is simpler than waking one
  // waiter from all of them, and it only runs while serving ends.
  constexpr std::chrono::milliseconds kPoll{10};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Tested before the deadline, so a condition that already holds wins even when time is up.
    if (done()) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    // With 4 ms left the timer is set for 4 ms, not 10, and done() gets one last test.
    timer.expires_at(std::min(deadline, now + kPoll));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace quellmir::http
