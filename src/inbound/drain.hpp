#pragma once
// The orderly end of serving: the listener stops, open connections finish what they
// are answering, and what is still running at the end of the drain is cut.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quellmir::http {

namespace asio = boost::asio;

/// Shared by the listener, its connections, the producers of streamed answers and
/// whoever ends serving. Every member may be called from any thread.
class Drain {
 public:
  enum class Phase : std::uint8_t {
    /// Serving ends: the listener closes, HTTP/2 connections send GOAWAY.
    Begin,
    /// The drain limit has passed: streamed answers still running end now.
    Cut,
    /// Every connection still open is closed.
    Close,
  };
  enum class Kind : std::uint8_t { Listener, Connection, Stream };

  /// A registered party; told of each phase on its own executor for as long as the
  /// Watch lives. Destroy it on that executor.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&&) noexcept = default;
    Watch& operator=(Watch&&) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();
    explicit operator bool() const noexcept { return entry_ != nullptr; }

   private:
    friend class Drain;
    struct Entry;
    Watch(std::shared_ptr<Drain> drain, std::shared_ptr<Entry> entry);
    void release() noexcept;
    std::shared_ptr<Drain> drain_;
    std::shared_ptr<Entry> entry_;
  };

  /// Registers `on_phase`, called through `executor`. When the drain has begun already,
  /// the Begin phase is delivered at once (posted).
  static Watch watch(const std::shared_ptr<Drain>& drain, Kind kind, asio::any_io_executor executor,
                     std::function<void(Phase)> on_phase);

  /// Starts the drain; returns the number of connections open then. Later calls
  /// return 0 and do nothing.
  std::size_t begin();
  bool draining() const noexcept { return draining_.load(std::memory_order_relaxed); }

  /// Counts one request from the end of its head to the end of its answer.
  class InFlight {
   public:
    explicit InFlight(Drain* drain) noexcept;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight();

   private:
    Drain* drain_;
  };

  std::size_t in_flight() const noexcept { return in_flight_.load(std::memory_order_relaxed); }
  /// Requests whose answer ended after the drain began.
  std::size_t finished() const noexcept { return finished_.load(std::memory_order_relaxed); }
  std::size_t connections() const noexcept;

  /// Tells every registered party of the phase.
  void announce(Phase phase);

  /// Waits on the caller's executor until `done()` holds or `deadline` passes; whether
  /// it held.
  static asio::awaitable<bool> wait_until(std::function<bool()> done,
                                          std::chrono::steady_clock::time_point deadline);

 private:
  void post(const std::shared_ptr<Watch::Entry>& entry, Phase phase);

  mutable std::mutex mutex_;
  std::unordered_map<Watch::Entry*, std::weak_ptr<Watch::Entry>> entries_;
  std::size_t connections_ = 0;  // guarded by mutex_
  std::atomic<bool> draining_{false};
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> finished_{0};
};

}  // namespace quellmir::http
