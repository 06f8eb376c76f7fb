#include "http/client.hpp"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <mutex>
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

namespace quellmir::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

error::HttpError builder_error(std::string_view url, std::string cause) {
  error::HttpError e;
  e.message = fmt::format("error building request for url ({})", url);
  e.causes.push_back(std::move(cause));
  e.is_builder = true;
  return e;
}

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

namespace detail {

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
    if (e.is_builder) {
      e.message = fmt::format("error building request for url ({})", url_);
    } else if (head_done_) {
      e.is_decode = code == CURLE_BAD_CONTENT_ENCODING;
      e.is_body = !e.is_decode;
      e.message = e.is_decode ? fmt::format("error decoding response body from url ({})", url_)
                              : fmt::format("error reading response body from url ({})", url_);
    } else {
      e.message = fmt::format("error sending request for url ({})", url_);
    }
    std::string reason = curl_easy_strerror(code);
    std::string detail(errbuf_, ::strnlen(errbuf_, sizeof errbuf_));
    e.causes.push_back(reason);
    if (!detail.empty() && detail != reason) e.causes.push_back(std::move(detail));
    return e;
  }

  error::HttpError cancelled_error() const {
    error::HttpError e;
    e.message = fmt::format("request cancelled for url ({})", url_);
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
      : base_(executor), strand_(asio::make_strand(executor)), settings_(settings), timer_(strand_) {}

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
      e.message = fmt::format("error sending request for url ({})", t->url_);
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

  void read_all(const std::shared_ptr<Transfer>& t, Waiter<AllOutcome>::Handler h) {
    if (busy(*t)) return refuse(*t, std::move(h));
    t->all_waiter_.arm(std::move(h), base_);
    t->collect_ = true;
    if (t->finished_) return finish(t, t->error_);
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
    e.message = fmt::format("error reading response body from url ({})", t.url_);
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

size_t Multi::header_cb(char* data, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  if (t.head_done_) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new head: an interim (1xx) one or the final one.
    t.headers_.clear();
    return len;
  }
  if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
      t.headers_.clear();
      return len;
    }
    head_done(t);
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers_.empty()) {
    auto& value = t.headers_.back().second;  // obsolete line folding
    value += ' ';
    value += trim(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.headers_.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t Multi::write_cb(char* data, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t.collect_) {
    t.buffer_.append(data, len);
    return len;
  }
  if (t.chunk_waiter_.pending() && t.buffer_.empty()) {
    t.chunk_waiter_.complete(std::optional<std::string>(std::string(data, len)));
    return len;
  }
  if (!t.buffer_.empty() && t.buffer_.size() + len > kStreamBufferLimit) {
    // curl keeps these bytes and offers them again once the caller has pulled.
    t.paused_ = true;
    t.pauses_.fetch_add(1, std::memory_order_relaxed);
    return CURL_WRITEFUNC_PAUSE;
  }
  t.buffer_.append(data, len);
  if (t.buffer_.size() > t.peak_.load(std::memory_order_relaxed))
    t.peak_.store(t.buffer_.size(), std::memory_order_relaxed);
  return len;
}

std::expected<std::shared_ptr<Transfer>, error::HttpError> Multi::prepare(OutboundRequest req) {
  const std::string& url = req.url;
  // Callers send to the same few URLs; remember the last one that passed.
  thread_local std::string last_valid_url;
  if (url != last_valid_url) {
    CURLU* u = curl_url();
    if (!u) return std::unexpected(builder_error(url, "out of memory"));
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    char* scheme = nullptr;
    if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string scheme_text = scheme ? scheme : "";
    curl_free(scheme);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return std::unexpected(builder_error(url, curl_url_strerror(uc)));
    if (scheme_text != "http" && scheme_text != "https")
      return std::unexpected(builder_error(url, fmt::format("unsupported URL scheme `{}`", scheme_text)));
    last_valid_url = url;
  }
  if (!is_token(req.method)) return std::unexpected(builder_error(url, "invalid HTTP method"));
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) return std::unexpected(builder_error(url, fmt::format("invalid header name `{}`", name)));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected(builder_error(url, fmt::format("invalid value for header `{}`", name)));
    has_content_type = has_content_type || iequals(name, "content-type");
    has_expect = has_expect || iequals(name, "expect");
  }

  auto t = std::make_shared<Transfer>(pool_, url, std::move(req.body));
  t->easy_ = pool_->take();
  if (!t->easy_) return std::unexpected(builder_error(url, "could not create a transfer"));
  CURL* e = t->easy_;

  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t->header_list_, line.c_str());
    if (!next) return std::unexpected(builder_error(url, "out of memory"));
    t->header_list_ = next;
  }
  // An Expect: 100-continue would hold large bodies back for a second; a missing
  // content type would become curl's form encoding.
  for (const char* line : {has_expect ? nullptr : "Expect:", has_content_type ? nullptr : "Content-Type:"}) {
    if (!line) continue;
    curl_slist* next = curl_slist_append(t->header_list_, line);
    if (!next) return std::unexpected(builder_error(url, "out of memory"));
    t->header_list_ = next;
  }

  curl_easy_setopt(e, CURLOPT_URL, t->url_.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Proxies are never taken from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Multi::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Multi::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Multi::prereq_cb);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  // Connections outlive transfers; their sockets report to the multi handle.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Multi::open_cb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Multi::close_cb);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && t->body_.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_.data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (settings_.total_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  if (settings_.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  if (settings_.idle_timeout)
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_timeout->count()));
  if (settings_.tcp_keepalive) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.tcp_keepalive->count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.tcp_keepalive->count()));
  }
  return t;
}

/// Starts `on_strand(multi, transfer, handler)` on the strand and completes when the
/// transfer answers the handler. Cancelling the caller abandons the whole transfer.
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

}  // namespace detail

// ---- Response ----

Response::Response(std::shared_ptr<detail::Multi> multi, std::shared_ptr<detail::Transfer> transfer)
    : multi_(std::move(multi)), transfer_(std::move(transfer)) {}

Response::Response(Response&& o) noexcept = default;

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    Response gone(std::move(*this));
    multi_ = std::move(o.multi_);
    transfer_ = std::move(o.transfer_);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
  }
  return *this;
}

Response::~Response() {
  if (!transfer_) return;
  // An ended transfer is out of the multi handle; it can be let go right here.
  if (transfer_->settled_.load(std::memory_order_acquire)) return;
  // The transfer is ended and freed on the strand, where curl may touch it.
  auto strand = multi_->strand();
  asio::post(strand, [m = std::move(multi_), t = std::move(transfer_)]() mutable {
    m->cancel(t);
    t.reset();
  });
}

std::string Response::status_line() const {
  auto reason = reason_phrase(status_);
  return reason.empty() ? fmt::format("{}", status_) : fmt::format("{} {}", status_, reason);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::size_t Response::peak_buffered() const noexcept {
  return transfer_ ? transfer_->peak_.load(std::memory_order_relaxed) : 0;
}

std::size_t Response::pauses() const noexcept {
  return transfer_ ? transfer_->pauses_.load(std::memory_order_relaxed) : 0;
}

asio::awaitable<std::expected<std::string, error::HttpError>> Response::read_all() {
  if (transfer_->settled_.load(std::memory_order_acquire)) {
    if (transfer_->error_) co_return std::unexpected(*transfer_->error_);
    std::string all = std::move(transfer_->buffer_);
    transfer_->buffer_.clear();
    co_return all;
  }
  co_return co_await detail::async_on_strand<detail::AllOutcome>(
      multi_, transfer_,
      [](detail::Multi& m, const std::shared_ptr<detail::Transfer>& t, auto h) { m.read_all(t, std::move(h)); },
      asio::use_awaitable);
}

asio::awaitable<std::expected<std::optional<std::string>, error::HttpError>> Response::next_chunk() {
  if (transfer_->settled_.load(std::memory_order_acquire)) {
    if (!transfer_->buffer_.empty()) {
      std::string out = std::move(transfer_->buffer_);
      transfer_->buffer_.clear();
      co_return std::optional<std::string>(std::move(out));
    }
    if (transfer_->error_) co_return std::unexpected(*transfer_->error_);
    co_return std::optional<std::string>();
  }
  co_return co_await detail::async_on_strand<detail::ChunkOutcome>(
      multi_, transfer_,
      [](detail::Multi& m, const std::shared_ptr<detail::Transfer>& t, auto h) { m.next_chunk(t, std::move(h)); },
      asio::use_awaitable);
}

// ---- Client ----

std::expected<Client, error::HttpError> Client::create(asio::any_io_executor executor, ClientSettings settings) {
  init_library_once();
  auto multi = std::make_shared<detail::Multi>(std::move(executor), settings);
  if (!multi->init()) {
    error::HttpError e;
    e.message = "error building HTTP client";
    e.causes.push_back("curl_multi_init failed");
    e.is_builder = true;
    return std::unexpected(std::move(e));
  }
  return Client(std::move(multi));
}

const ClientSettings& Client::settings() const noexcept { return multi_->settings(); }

asio::awaitable<std::expected<Response, error::HttpError>> Client::send(OutboundRequest request) const {
  std::shared_ptr<detail::Multi> multi = multi_;
  auto prepared = multi->prepare(std::move(request));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::shared_ptr<detail::Transfer> t = std::move(*prepared);
  Response response(multi, t);
  auto head = co_await detail::async_on_strand<detail::HeadOutcome>(
      multi, std::move(t),
      [](detail::Multi& m, const std::shared_ptr<detail::Transfer>& tr, auto h) { m.start(tr, std::move(h)); },
      asio::use_awaitable);
  if (!head) co_return std::unexpected(std::move(head.error()));
  response.status_ = head->status;
  response.headers_ = std::move(head->headers);
  co_return response;
}

}  // namespace quellmir::http
