#pragma once
// The engine behind Client: one curl multi handle driven from an Asio strand, its
// transfers and the waiters that hand results to callers. Private to src/http.

#include "outbound/client.hpp"
#include "text/url.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmir::http::detail {

/// ASCII case-insensitive equality of header names.
bool iequals(std::string_view a, std::string_view b);

using Strand = asio::strand<asio::any_io_executor>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Head {
  unsigned status = 0;
  Headers headers;
};

using HeadOutcome = std::expected<Head, error::HttpError>;
using ChunkOutcome = std::expected<std::optional<std::string>, error::HttpError>;
using AllOutcome = std::expected<std::string, error::HttpError>;

/// One caller waiting for an event of a transfer. Lives on the strand; the caller's
/// handler always runs on its own executor, never inside a curl call.
template <class Outcome>
class Waiter {
 public:
  using Handler = asio::any_completion_handler<void(Outcome)>;

  bool pending() const noexcept { return handler_.has_value(); }

  void arm(Handler h, const asio::any_io_executor& fallback) {
    io_ = fallback;
    // The handler's context must not run out of work while it waits on our strand.
    work_.emplace(asio::prefer(asio::get_associated_executor(h, fallback),
                               asio::execution::outstanding_work.tracked));
    // Constructed in place: move-assigning an any_completion_handler recurses in this
    // Asio version.
    handler_.emplace(std::move(h));
  }

  void complete(Outcome outcome) {
    Handler h(std::move(*handler_));
    handler_.reset();
    asio::any_completion_executor ex = std::move(*work_);
    work_.reset();
    // Queued on the runtime first, so the handler never runs inside a curl call or on
    // our strand; from there it is dispatched to its own executor.
    asio::post(io_, asio::bind_executor(ex, [h = std::move(h), outcome = std::move(outcome)]() mutable {
                 h.get_cancellation_slot().clear();
                 std::move(h)(std::move(outcome));
               }));
  }

 private:
  std::optional<Handler> handler_;
  std::optional<asio::any_completion_executor> work_;
  asio::any_io_executor io_;
};

/// Easy handles of finished transfers, reset and kept for the next ones: creating a
/// handle allocates tens of kilobytes.
class EasyPool {
 public:
  EasyPool() = default;
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool() {
    for (CURL* e : free_) curl_easy_cleanup(e);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        CURL* e = free_.back();
        free_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }

  /// Takes back a handle that is in no multi handle.
  void give_back(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kKeep) {
        free_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

 private:
  static constexpr std::size_t kKeep = 256;
  std::mutex mu_;
  std::vector<CURL*> free_;
};

/// One request: its curl easy handle and what has arrived so far. Every member
/// except the counters is touched only on the Multi's strand once the transfer has
/// been handed over.
class Transfer {
 public:
  Transfer(std::shared_ptr<EasyPool> pool, std::string url, std::string body)
      : pool_(std::move(pool)), url_(std::move(url)), body_(std::move(body)) {}
  ~Transfer() {
    if (easy_) pool_->give_back(easy_);
    if (header_list_) curl_slist_free_all(header_list_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  error::HttpError error_for(CURLcode code) const {
    error::HttpError e;
    e.is_builder = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL;
    e.is_timeout = code == CURLE_OPERATION_TIMEDOUT;
    // Everything before the connection is ready (name look-up, TCP, TLS) is connecting.
    e.is_connect = !e.is_builder && !connected_;
    if (too_large_) return too_large_error(limit_);
    if (e.is_builder) {
      e.message = fmt::format("error building request for url ({})", text::redact_url(url_));
    } else if (head_done_) {
      e.is_decode = code == CURLE_BAD_CONTENT_ENCODING;
      e.is_body = !e.is_decode;
      e.message =
          e.is_decode
              ? fmt::format("error decoding response body from url ({})", text::redact_url(url_))
              : fmt::format("error reading response body from url ({})", text::redact_url(url_));
    } else {
      e.message = fmt::format("error sending request for url ({})", text::redact_url(url_));
    }
    std::string reason = curl_easy_strerror(code);
    std::string detail(errbuf_, ::strnlen(errbuf_, sizeof errbuf_));
    e.causes.push_back(reason);
    if (!detail.empty() && detail != reason) e.causes.push_back(std::move(detail));
    return e;
  }

  /// The error of a body longer than a reader's limit.
  static error::HttpError too_large_error(std::size_t limit) {
    error::HttpError e;
    e.message = fmt::format("answer larger than {} bytes", limit);
    e.is_body = true;
    return e;
  }

  error::HttpError cancelled_error() const {
    error::HttpError e;
    e.message = fmt::format("request cancelled for url ({})", text::redact_url(url_));
    e.causes.push_back("the transfer was abandoned by its caller");
    return e;
  }

  std::shared_ptr<EasyPool> pool_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string url_;
  std::string body_;  // curl reads the request body from here
  char errbuf_[CURL_ERROR_SIZE] = {};

  bool in_multi_ = false;
  bool connected_ = false;
  bool head_done_ = false;
  bool finished_ = false;
  bool collect_ = false;
  bool paused_ = false;
  // Set when the collected body would pass limit_; the write callback then fails the
  // transfer, which curl ends by closing its connection.
  bool too_large_ = false;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  std::optional<error::HttpError> error_;
  Headers headers_;
  std::string buffer_;

  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> pauses_{0};
  // Set on the strand once the transfer has ended and left the multi handle: from
  // then on only the caller touches buffer_ and error_, so it may read them directly.
  std::atomic<bool> settled_{false};

  Waiter<HeadOutcome> head_waiter_;
  Waiter<ChunkOutcome> chunk_waiter_;
  Waiter<AllOutcome> all_waiter_;
};

/// The curl multi handle of one Client and the sockets and timer that drive it. All
/// of its state lives on `strand_`.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(asio::any_io_executor executor, ClientSettings settings)
      : base_(executor),
        context_(&asio::query(executor, asio::execution::context)),
        strand_(asio::make_strand(executor)),
        settings_(settings),
        timer_(strand_) {}

  ~Multi() {
    // The last handle may be dropped off the strand; by then nothing else refers to us.
    for (auto& [easy, t] : transfers_) {
      curl_multi_remove_handle(multi_, easy);
      t->in_multi_ = false;
    }
    transfers_.clear();
    if (multi_) curl_multi_cleanup(multi_);
    for (auto& [fd, s] : sockets_) s->desc.release();
    sockets_.clear();
  }

  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  bool init() {
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // By default the pool shrinks with the number of running transfers, so a lull
    // would close connections that the next burst has to open again.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 256L);
    return true;
  }

  const Strand& strand() const noexcept { return strand_; }
  const asio::any_io_executor& base() const noexcept { return base_; }
  /// The execution context (io_context) this engine's work runs on.
  const asio::execution_context* context() const noexcept { return context_; }
  const ClientSettings& settings() const noexcept { return settings_; }

  /// Builds the transfer for a request; runs on the caller's thread.
  std::expected<std::shared_ptr<Transfer>, error::HttpError> prepare(OutboundRequest req);

  // Operations below run on the strand.

  void start(const std::shared_ptr<Transfer>& t, Waiter<HeadOutcome>::Handler h) {
    t->head_waiter_.arm(std::move(h), base_);
    if (t->finished_) return finish(t, t->error_);
    CURLMcode rc = curl_multi_add_handle(multi_, t->easy_);
    if (rc != CURLM_OK) {
      error::HttpError e;
      e.message = fmt::format("error sending request for url ({})", text::redact_url(t->url_));
      e.causes.push_back(curl_multi_strerror(rc));
      return finish(t, std::move(e));
    }
    t->in_multi_ = true;
    transfers_.emplace(t->easy_, t);
  }

  void next_chunk(const std::shared_ptr<Transfer>& t, Waiter<ChunkOutcome>::Handler h) {
    if (busy(*t)) return refuse(*t, std::move(h));
    Waiter<ChunkOutcome>& w = t->chunk_waiter_;
    w.arm(std::move(h), base_);
    if (!t->buffer_.empty()) {
      std::string out = std::move(t->buffer_);
      t->buffer_.clear();
      w.complete(std::optional<std::string>(std::move(out)));
    } else if (t->finished_) {
      if (t->error_) w.complete(std::unexpected(*t->error_));
      else w.complete(std::optional<std::string>());
    }
    resume(*t);
  }

  void read_all(const std::shared_ptr<Transfer>& t, Waiter<AllOutcome>::Handler h, std::size_t limit) {
    if (busy(*t)) return refuse(*t, std::move(h));
    t->all_waiter_.arm(std::move(h), base_);
    t->collect_ = true;
    t->limit_ = limit;
    curl_off_t announced = -1;
    if (!t->finished_) curl_easy_getinfo(t->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const bool over = t->buffer_.size() > limit ||
                      (announced > 0 && static_cast<std::uint64_t>(announced) > limit);
    if (over && (!t->finished_ || !t->error_)) {
      // Refused before it is read: removing an unfinished transfer closes its connection.
      std::string().swap(t->buffer_);
      t->too_large_ = true;
      t->error_ = Transfer::too_large_error(limit);
      return finish(t, t->error_);
    }
    if (t->finished_) return finish(t, t->error_);
    if (announced > 0) t->buffer_.reserve(static_cast<std::size_t>(announced));
    resume(*t);
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    if (!t->finished_) finish(t, t->cancelled_error());
  }

  /// Ends the transfer: takes it out of the multi handle and wakes every waiter.
  void finish(const std::shared_ptr<Transfer>& t, std::optional<error::HttpError> err) {
    if (t->in_multi_) {
      curl_multi_remove_handle(multi_, t->easy_);
      t->in_multi_ = false;
      transfers_.erase(t->easy_);
    }
    if (!t->finished_) {
      t->finished_ = true;
      t->error_ = std::move(err);
      if (!t->error_ && !t->head_done_) head_done(*t);
    }
    // Without an error, head_done has answered send() already.
    if (t->head_waiter_.pending() && t->error_) t->head_waiter_.complete(std::unexpected(*t->error_));
    if (t->chunk_waiter_.pending()) {
      if (t->error_) t->chunk_waiter_.complete(std::unexpected(*t->error_));
      else t->chunk_waiter_.complete(std::optional<std::string>());
    }
    if (t->all_waiter_.pending()) {
      if (t->error_) {
        t->all_waiter_.complete(std::unexpected(*t->error_));
      } else {
        std::string all = std::move(t->buffer_);
        t->buffer_.clear();
        t->all_waiter_.complete(std::move(all));
      }
    }
    t->settled_.store(true, std::memory_order_release);
  }

 private:
  struct Socket {
    Socket(const Strand& s, curl_socket_t f) : desc(s), fd(f) {}
    asio::posix::stream_descriptor desc;
    curl_socket_t fd;
    int what = 0;
    bool waiting[2] = {false, false};  // read, write
  };

  static bool busy(const Transfer& t) { return t.chunk_waiter_.pending() || t.all_waiter_.pending(); }

  /// Answers a second read started while one is still waiting.
  template <class Outcome>
  void refuse(const Transfer& t, asio::any_completion_handler<void(Outcome)> h) {
    error::HttpError e;
    e.message = fmt::format("error reading response body from url ({})", text::redact_url(t.url_));
    e.causes.push_back("another read of this response is still in progress");
    e.is_body = true;
    Waiter<Outcome> w;
    w.arm(std::move(h), base_);
    w.complete(std::unexpected(std::move(e)));
  }

  /// Lets a paused transfer deliver again. curl may call the write callback from
  /// inside curl_easy_pause.
  void resume(Transfer& t) {
    if (t.paused_ && t.in_multi_) {
      t.paused_ = false;
      curl_easy_pause(t.easy_, CURLPAUSE_CONT);
    }
  }

  /// Marks the final head as complete and hands it to the caller of send().
  static void head_done(Transfer& t) {
    long code = 0;
    curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &code);
    t.head_done_ = true;
    // A streamed answer can last minutes: once every byte of the request body is out,
    // its copy is not kept for that long. Past the final head curl never sends it again
    // (it only resends when nothing has been received), and a body still going out
    // (an early answer) stays until the transfer ends.
    curl_off_t sent = 0;
    if (!t.body_.empty() && curl_easy_getinfo(t.easy_, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
        sent >= 0 && static_cast<std::size_t>(sent) >= t.body_.size()) {
      std::string().swap(t.body_);
    }
    if (t.head_waiter_.pending())
      t.head_waiter_.complete(Head{static_cast<unsigned>(code), std::move(t.headers_)});
    t.headers_.clear();
  }

  void action(curl_socket_t s, int mask) {
    int running = 0;
    curl_multi_socket_action(multi_, s, mask, &running);
    drain_done();
  }

  void drain_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The message dies with the handle's removal; copy what we need first.
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      auto it = transfers_.find(easy);
      if (it == transfers_.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      if (rc == CURLE_OK) finish(t, std::nullopt);
      else finish(t, t->error_for(rc));
    }
  }

  void arm(const std::shared_ptr<Socket>& s) {
    if ((s->what & CURL_POLL_IN) && !s->waiting[0]) wait(s, 0);
    if ((s->what & CURL_POLL_OUT) && !s->waiting[1]) wait(s, 1);
  }

  void wait(const std::shared_ptr<Socket>& s, int dir) {
    s->waiting[dir] = true;
    auto type = dir == 0 ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    s->desc.async_wait(type, asio::bind_executor(strand_, [wm = weak_from_this(), ws = std::weak_ptr<Socket>(s),
                                                          dir](boost::system::error_code ec) {
      // A released socket (curl said REMOVE) is gone from the map: its waits end here.
      auto m = wm.lock();
      auto sock = ws.lock();
      if (!m || !sock) return;
      sock->waiting[dir] = false;
      if (ec == asio::error::operation_aborted) return;
      if (ec) return m->action(sock->fd, CURL_CSELECT_ERR);
      int wanted = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(sock->what & wanted)) return;
      // Re-arm before curl reads: data arriving while curl works must wake us again.
      m->arm(sock);
      m->action(sock->fd, dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    }));
  }

  int on_socket(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      auto it = sockets_.find(fd);
      if (it == sockets_.end()) return 0;
      if (opened_.contains(fd)) {
        // A connection going idle in the pool: it stays registered until curl closes
        // it (on_close), which spares the reactor two updates per request.
        it->second->what = 0;
        return 0;
      }
      // Another descriptor (a resolver's): curl may close it without telling us, and
      // the number is reused, so forget it now.
      it->second->desc.release();
      sockets_.erase(it);
      return 0;
    }
    auto& s = sockets_[fd];
    if (!s) {
      s = std::make_shared<Socket>(strand_, fd);
      boost::system::error_code ec;
      s->desc.assign(fd, ec);
      if (ec) {
        sockets_.erase(fd);
        return -1;
      }
    }
    s->what = what;
    arm(s);
    return 0;
  }

  curl_socket_t on_open(curlsocktype purpose, const curl_sockaddr& addr) {
    curl_socket_t fd = ::socket(addr.family, addr.socktype | SOCK_CLOEXEC, addr.protocol);
    if (fd != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN) opened_.insert(fd);
    return fd;
  }

  int on_close(curl_socket_t fd) {
    if (auto it = sockets_.find(fd); it != sockets_.end()) {
      it->second->desc.release();
      sockets_.erase(it);
    }
    opened_.erase(fd);
    return ::close(fd);
  }

  // curl moves its deadline on almost every step of a transfer. Re-arming the Asio
  // timer each time costs a timerfd update per call, so the timer only ever moves
  // earlier; when it fires before curl's latest deadline it is set again for that one.
  int on_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      due_.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      // Never act inside this callback: run on the strand right after it.
      due_.reset();
      if (!kick_pending_) {
        kick_pending_ = true;
        asio::post(strand_, [wm = weak_from_this()] {
          if (auto m = wm.lock()) {
            m->kick_pending_ = false;
            m->action(CURL_SOCKET_TIMEOUT, 0);
          }
        });
      }
      return 0;
    }
    due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!armed_ || *due_ < armed_at_) arm_timer(*due_);
    return 0;
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait(asio::bind_executor(strand_, [wm = weak_from_this(), gen = ++timer_gen_](boost::system::error_code ec) {
      auto m = wm.lock();
      if (!m || ec || gen != m->timer_gen_) return;
      m->armed_ = false;
      if (!m->due_) return;
      if (std::chrono::steady_clock::now() < *m->due_) return m->arm_timer(*m->due_);
      m->due_.reset();
      m->action(CURL_SOCKET_TIMEOUT, 0);
    }));
  }

  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    return static_cast<Multi*>(userp)->on_socket(fd, what);
  }
  static int timer_cb(CURLM*, long timeout_ms, void* userp) {
    return static_cast<Multi*>(userp)->on_timer(timeout_ms);
  }
  static curl_socket_t open_cb(void* userp, curlsocktype purpose, curl_sockaddr* addr) {
    return static_cast<Multi*>(userp)->on_open(purpose, *addr);
  }
  static int close_cb(void* userp, curl_socket_t fd) { return static_cast<Multi*>(userp)->on_close(fd); }

  static size_t header_cb(char* data, size_t size, size_t n, void* userp);
  static size_t write_cb(char* data, size_t size, size_t n, void* userp);
  static int prereq_cb(void* userp, char*, char*, int, int) {
    static_cast<Transfer*>(userp)->connected_ = true;
    return CURL_PREREQFUNC_OK;
  }

  asio::any_io_executor base_;
  const asio::execution_context* context_;
  Strand strand_;
  ClientSettings settings_;
  std::shared_ptr<EasyPool> pool_ = std::make_shared<EasyPool>();
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // curl's latest deadline
  bool armed_ = false;
  std::chrono::steady_clock::time_point armed_at_;
  std::uint64_t timer_gen_ = 0;
  bool kick_pending_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_set<curl_socket_t> opened_;  // connection sockets curl opened through us
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};


template <class Outcome, class OnStrand, class Token>
auto async_on_strand(std::shared_ptr<Multi> m, std::shared_ptr<Transfer> t, OnStrand on_strand, Token&& token) {
  return asio::async_initiate<Token, void(Outcome)>(
      [](auto handler, std::shared_ptr<Multi> multi, std::shared_ptr<Transfer> transfer, OnStrand op) {
        asio::any_completion_handler<void(Outcome)> h(std::move(handler));
        // Attach to the wrapper's slot, which forwards the caller's cancellation.
        asio::cancellation_slot slot = h.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([wm = std::weak_ptr<Multi>(multi), wt = std::weak_ptr<Transfer>(transfer),
                       strand = multi->strand()](asio::cancellation_type_t) {
            asio::post(strand, [wm, wt] {
              auto live_multi = wm.lock();
              auto live_transfer = wt.lock();
              if (live_multi && live_transfer) live_multi->cancel(live_transfer);
            });
          });
        }
        const Strand& strand = multi->strand();
        asio::post(strand, [multi, transfer, op, h = std::move(h)]() mutable { op(*multi, transfer, std::move(h)); });
      },
      token, std::move(m), std::move(t), std::move(on_strand));
}


}  // namespace quellmir::http::detail
