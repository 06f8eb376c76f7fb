// The client's engine: URL and request checks, connections and their pools, and the
// coroutines that write a request and read its answer on the caller's io_context.

#include "outbound/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "text/case_map.hpp"
#include "text/small_pool.hpp"
#include "text/url.hpp"

namespace quellmir::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace detail {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

/// Bytes asked of the socket per read: small, because a stream holds its buffer as
/// long as it lasts.
constexpr std::size_t kReadSize = 16 * 1024;
/// Largest answer head taken (Beast's default of 8 KiB is short for some gateways).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kMaxIdlePerPool = 256;
constexpr std::chrono::seconds kDefaultIdleAge{118};
constexpr std::chrono::seconds kDefaultConnectLimit{300};
/// Spare capacity after an answer of announced length (simdjson's padding).
constexpr std::size_t kJsonSpare = 64;
/// Room taken in the answer budget at a time by an answer of unannounced length.
constexpr std::size_t kBudgetStep = 1024 * 1024;
/// Longest wait for room in the answer budget when the read has no idle limit of its own.
constexpr std::chrono::seconds kDefaultRoomWait{60};

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

error::HttpError builder_error(std::string_view url, std::string cause) {
  error::HttpError e;
  e.message = fmt::format("error building request for url ({})", text::redact_url(url));
  e.causes.push_back(std::move(cause));
  e.is_builder = true;
  return e;
}

std::int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

/// Where a URL points and what goes on the request line.
struct Target {
  bool tls = false;
  std::string host;  // without an IPv6 literal's brackets
  unsigned short port = 0;
  std::string host_header;
  std::string origin;  // the pool key: scheme, host and port
  std::string path;    // path and query, at least "/"
};

std::expected<Target, error::HttpError> parse_target(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(builder_error(url, "URL has no scheme"));
  const std::string_view scheme = url.substr(0, sep);
  Target t;
  if (text::ascii_iequals(scheme, "https")) t.tls = true;
  else if (!text::ascii_iequals(scheme, "http"))
    return std::unexpected(builder_error(url, fmt::format("unsupported URL scheme `{}`", scheme)));
  std::string_view rest = url.substr(sep + 3);
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f')
      return std::unexpected(builder_error(url, "URL contains a space or control character"));
  }
  const auto end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  // Credentials in the URL are never sent; the last '@' ends them.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::unexpected(builder_error(url, "URL has no host"));
  if (host.find_first_of("[]/\\") != std::string_view::npos)
    return std::unexpected(builder_error(url, "URL has a malformed host"));
  t.host = std::string(host);
  unsigned value = t.tls ? 443 : 80;
  if (!port.empty()) {
    value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) return std::unexpected(builder_error(url, "URL has a bad port number"));
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::unexpected(builder_error(url, "URL has a bad port number"));
  }
  t.port = static_cast<unsigned short>(value);
  const bool v6 = t.host.find(':') != std::string::npos;
  t.host_header = v6 ? "[" + t.host + "]" : t.host;
  if (value != (t.tls ? 443u : 80u)) t.host_header += fmt::format(":{}", value);
  t.origin = fmt::format("{}://{}", t.tls ? "https" : "http", t.host_header);
  if (value == (t.tls ? 443u : 80u)) t.origin += fmt::format(":{}", value);
  std::string_view path = rest.substr(end);
  path = path.substr(0, std::min(path.find('#'), path.size()));
  if (path.empty() || path.front() == '?') t.path = "/";
  t.path += path;
  return t;
}

/// Body bytes appended to a string as the parser meets them, with no zero-filled growth.
struct AppendBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        const asio::const_buffer b = *it;
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The answer's fields come from the thread's small-block pool (they are read into the
// Response and freed with the parser, exchange after exchange).
using Parser = bhttp::response_parser<AppendBody, text::SmallPoolAllocator<char>>;
using TlsStream = asio::ssl::stream<tcp::socket&>;

/// One connection to an origin; in one exchange at a time, or idle in a pool.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : socket(ex) {}
  // The TLS stream refers to the socket: it goes first.
  ~Connection() { tls.reset(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket socket;
  std::unique_ptr<TlsStream> tls;
  /// Bytes read and not yet parsed; kept for the connection's next answers.
  beast::flat_buffer buffer;
  Clock::time_point idle_since;

  /// Whether an idle connection can carry another request: the peer has not closed it
  /// (nor, on plain HTTP, sent anything unasked).
  bool looks_usable() {
    char byte = 0;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) return tls != nullptr;  // TLS may hold a late session ticket
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
};

/// Idle connections of one io_context, by origin.
struct Pool : std::enable_shared_from_this<Pool> {
  Pool(const asio::any_io_executor& ex, Clock::duration age)
      : executor(ex), context(&asio::query(ex, asio::execution::context)), max_age(age), sweep(ex) {}

  asio::any_io_executor executor;
  const asio::execution_context* context;
  const Clock::duration max_age;
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  std::size_t idle_count = 0;
  /// Closes connections that outlived their idle age while no request came for them.
  asio::steady_timer sweep;
  bool sweeping = false;

  /// The most recently used idle connection to `origin` that is young enough and
  /// still open; null when there is none.
  std::unique_ptr<Connection> take(const std::string& origin) {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> stale;  // closed after the lock is let go
    std::lock_guard lock(mu);
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      auto c = std::move(list.back());
      list.pop_back();
      --idle_count;
      if (now - c->idle_since <= max_age && c->looks_usable()) return c;
      stale.push_back(std::move(c));
    }
    return nullptr;
  }

  void give_back(const std::string& origin, std::unique_ptr<Connection> c) {
    c->idle_since = Clock::now();
    std::lock_guard lock(mu);
    if (idle_count >= kMaxIdlePerPool) return;
    idle[origin].push_back(std::move(c));
    ++idle_count;
    if (!sweeping) arm_sweep();
  }

 private:
  // Called with `mu` held: a caller from another io_context may give back too.
  void arm_sweep() {
    sweeping = true;
    sweep.expires_after(max_age);
    sweep.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto pool = w.lock()) pool->sweep_idle();
    });
  }

  void sweep_idle() {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> stale;  // closed after the lock is let go
    std::lock_guard lock(mu);
    sweeping = false;
    for (auto& [origin, list] : idle) {
      for (auto& c : list)
        if (now - c->idle_since > max_age) stale.push_back(std::move(c));
      std::erase(list, nullptr);
    }
    idle_count -= stale.size();
    if (idle_count > 0) arm_sweep();
  }
};

/// One request and its answer: the connection while it is in use, the parser, the
/// body bytes parsed and not yet handed out, and the time limit.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Pool> pool, std::string url, Target target)
      : pool_(std::move(pool)), url_(std::move(url)), target_(std::move(target)) {}
  ~Exchange() {
    if (timer_) timer_->cancel();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::shared_ptr<Pool> pool_;
  std::string url_;
  Target target_;
  std::unique_ptr<Connection> conn_;
  std::optional<Parser> parser_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point deadline_ = Clock::time_point::max();
  /// The head limit (zero: none), and its end; the timer runs to the earlier of the two
  /// ends until the head is in.
  std::chrono::milliseconds head_limit_{0};
  Clock::time_point head_deadline_ = Clock::time_point::max();
  /// Longest wait for the next body bytes once the head is in (zero: none); its timer
  /// runs only while a read waits on the socket.
  std::chrono::milliseconds idle_limit_{0};
  bool idle_armed_ = false;
  bool timed_out_ = false;
  /// Which limit ran out, with timed_out_.
  enum class Limit { Total, Head, Idle };
  Limit expired_ = Limit::Total;
  bool connected_ = false;
  bool head_done_ = false;
  bool done_ = false;
  bool reading_ = false;
  bool head_request_ = false;
  std::uint64_t received_ = 0;
  std::optional<error::HttpError> error_;
  std::size_t peak_ = 0;
  std::size_t pauses_ = 0;
  /// Room held in the client's answer budget for a whole-answer read.
  BudgetLease lease_;

  std::string& body() { return parser_->get().body(); }

  /// Arms the time limit to end at `at`; when it passes, the connection is closed,
  /// which ends whatever operation waits on it.
  void arm_timer(const asio::any_io_executor& ex, Clock::time_point at, Limit limit = Limit::Total) {
    if (at == Clock::time_point::max()) return;
    // The handler must run where the exchange's reads run, never beside them: the timer
    // goes with the executor of whoever arms it (a read may come from another coroutine
    // than the send). Replacing it ends the old wait, whose handler then does nothing.
    if (!timer_ || timer_->get_executor() != ex) timer_.emplace(ex);
    if (limit == Limit::Total && !head_done_ && at == head_deadline_) limit = Limit::Head;
    timer_->expires_at(at);
    timer_->async_wait([w = weak_from_this(), limit](error_code ec) {
      if (ec) return;
      auto x = w.lock();
      if (!x || x->done_) return;
      x->timed_out_ = true;
      x->expired_ = limit;
      if (x->conn_) {
        error_code ignored;
        x->conn_->socket.close(ignored);
      }
    });
  }

  void new_parser() {
    parser_.emplace();
    parser_->eager(true);
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    if (head_request_) parser_->skip(true);
  }

  /// Ends the exchange with success: the connection goes back to the pool when its
  /// answer was read to the end and it may carry another.
  void finish_ok() {
    done_ = true;
    if (timer_) timer_->cancel();
    if (conn_ && !timed_out_ && parser_->keep_alive() && conn_->buffer.size() == 0) {
      pool_->give_back(target_.origin, std::move(conn_));
    }
    conn_.reset();
  }

  /// Ends the exchange with `e`; its connection is closed.
  void fail(error::HttpError e) {
    if (!error_) error_ = std::move(e);
    done_ = true;
    if (timer_) timer_->cancel();
    conn_.reset();
  }

  std::string where() const { return text::redact_url(url_); }

  error::HttpError cancelled_error() const {
    error::HttpError e;
    e.message = fmt::format("request cancelled for url ({})", where());
    e.causes.push_back("the transfer was abandoned by its caller");
    return e;
  }

  static error::HttpError too_large_error(std::size_t limit) {
    error::HttpError e;
    e.message = fmt::format("answer larger than {} bytes", limit);
    e.is_body = true;
    return e;
  }

  /// The error of a failed operation in the exchange's current phase.
  error::HttpError io_error(const error_code& ec, std::string_view cause, std::string detail) const {
    if (ec == asio::error::operation_aborted && !timed_out_) return cancelled_error();
    error::HttpError e;
    if (timed_out_ && expired_ == Limit::Idle) {
      e.message = fmt::format("error reading response body from url ({})", where());
      e.causes.push_back(fmt::format("upstream sent nothing for {}s",
                                     std::chrono::duration_cast<std::chrono::seconds>(idle_limit_).count()));
      e.is_timeout = true;
      e.is_body = true;
      return e;
    }
    if (timed_out_ && expired_ == Limit::Head) {
      e.message = fmt::format("error sending request for url ({})", where());
      e.causes.push_back(
          fmt::format("no answer within {}s", std::chrono::duration_cast<std::chrono::seconds>(head_limit_).count()));
      e.is_timeout = true;
      return e;
    }
    e.is_connect = !connected_;
    e.is_body = head_done_;
    e.message = head_done_ ? fmt::format("error reading response body from url ({})", where())
                           : fmt::format("error sending request for url ({})", where());
    if (timed_out_) {
      e.is_timeout = true;
      e.causes.push_back("Timeout was reached");
      e.causes.push_back(connected_ ? fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                                  ms_since(started_), received_)
                                    : fmt::format("Connection timed out after {} milliseconds", ms_since(started_)));
      return e;
    }
    e.causes.emplace_back(cause);
    if (!detail.empty()) e.causes.push_back(std::move(detail));
    return e;
  }

  /// A failure while receiving, in words that say what was missing.
  error::HttpError receive_error(const error_code& ec) const {
    if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
      if (!head_done_ && received_ == 0)
        return io_error(ec, "Server returned nothing (no headers, no data)", "Empty reply from server");
      if (head_done_) return io_error(ec, "Transferred a partial file", "transfer closed with outstanding read data remaining");
      return io_error(ec, "Failure when receiving data from the peer", "connection closed inside the answer's head");
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() || ec == bhttp::error::header_limit)
      return io_error(ec, "Weird server reply", ec.message());
    return io_error(ec, "Failure when receiving data from the peer", fmt::format("Recv failure: {}", ec.message()));
  }

  /// Feeds the parser what the read buffer holds. Stops after a head, so that an
  /// interim (1xx) head can be dropped before the next one is parsed.
  error_code parse_buffered() {
    auto& buf = conn_->buffer;
    error_code ec;
    while (buf.size() > 0 && !parser_->is_done()) {
      const bool had_head = parser_->is_header_done();
      const std::size_t n = parser_->put(buf.data(), ec);
      buf.consume(n);
      if (ec == bhttp::error::need_more) return {};
      if (ec) return ec;
      if (!had_head && parser_->is_header_done()) return {};
      if (n == 0) return {};
    }
    return ec;
  }

  /// Feeds the parser the end of the stream.
  error_code parse_eof() {
    error_code ec;
    parser_->put_eof(ec);
    return ec;
  }

  void note_held() {
    const std::size_t held = body().size() + (conn_ ? conn_->buffer.size() : 0);
    if (held > peak_) peak_ = held;
  }

  /// Reads once from the socket into the read buffer; false on failure, with the
  /// exchange ended.
  asio::awaitable<bool> read_once() {
    error_code ec;
    std::size_t n = 0;
    if (conn_->tls) {
      auto into = conn_->buffer.prepare(kReadSize);
      const auto ex = co_await asio::this_coro::executor;
      arm_idle(ex);
      std::tie(ec, n) = co_await conn_->tls->async_read_some(into, detail::kAwait);
      disarm_idle(ex);
    } else {
      std::tie(ec, n) = co_await read_plain();
    }
    if (timed_out_ && !ec) ec = asio::error::timed_out;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      const error_code pec = parse_eof();
      if (!pec) {
        finish_ok();
        co_return true;
      }
      fail(receive_error(pec));
      co_return false;
    }
    if (ec) {
      fail(receive_error(ec));
      co_return false;
    }
    conn_->buffer.commit(n);
    received_ += n;
    co_return true;
  }

  /// Starts the idle limit's clock for a wait on the socket past the head; `ex` is the
  /// waiting coroutine's executor.
  void arm_idle(const asio::any_io_executor& ex) {
    if (idle_limit_.count() == 0 || !head_done_ || done_) return;
    const auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(idle_limit_);
    if (at >= deadline_) return;
    idle_armed_ = true;
    arm_timer(ex, at, Limit::Idle);
  }

  /// Stops it once the wait is over; the whole-request limit, if any, runs on.
  void disarm_idle(const asio::any_io_executor& ex) {
    if (!idle_armed_) return;
    idle_armed_ = false;
    if (done_ || timed_out_) return;
    if (deadline_ == Clock::time_point::max()) {
      timer_->cancel();
    } else {
      arm_timer(ex, deadline_);
    }
  }

  /// Reads what the plain socket has into the read buffer, waiting for it when there is
  /// nothing yet. While it waits the buffer keeps only the bytes it holds (a piece of a
  /// chunk-size line, say): a stream of sparse events then holds no read buffer between
  /// its reads.
  asio::awaitable<std::tuple<error_code, std::size_t>> read_plain() {
    for (;;) {
      auto into = conn_->buffer.prepare(kReadSize);
      const auto got = ::recv(conn_->socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
      if (got > 0) co_return std::tuple(error_code(), static_cast<std::size_t>(got));
      if (got == 0) co_return std::tuple(error_code(asio::error::eof), std::size_t{0});
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return std::tuple(error_code(errno, boost::system::system_category()), std::size_t{0});
      }
      conn_->buffer.shrink_to_fit();
      const auto ex = co_await asio::this_coro::executor;
      arm_idle(ex);
      auto [ec] = co_await conn_->socket.async_wait(tcp::socket::wait_read, detail::kAwait);
      disarm_idle(ex);
      if (ec) co_return std::tuple(ec, std::size_t{0});
      // The time limit closes the socket; a wait it ends must not read again.
      if (!conn_ || !conn_->socket.is_open()) co_return std::tuple(error_code(asio::error::operation_aborted), std::size_t{0});
    }
  }

  /// Parses and reads until the final head is in; false on failure.
  asio::awaitable<bool> read_head() {
    for (;;) {
      if (const error_code ec = parse_buffered()) {
        fail(receive_error(ec));
        co_return false;
      }
      if (parser_->is_header_done()) {
        const unsigned status = parser_->get().result_int();
        if (status >= 100 && status < 200 && status != 101) {
          new_parser();
          continue;
        }
        head_done_ = true;
        if (parser_->is_done()) finish_ok();
        co_return true;
      }
      if (!co_await read_once()) co_return false;
      if (done_) {
        // The stream ended where a head was due.
        fail(receive_error(bhttp::error::partial_message));
        co_return false;
      }
    }
  }

  /// Parses and reads until body bytes are at hand or the answer has ended.
  asio::awaitable<void> read_piece() {
    while (!done_ && body().empty()) {
      if (const error_code ec = parse_buffered()) {
        fail(receive_error(ec));
        break;
      }
      if (parser_->is_done()) {
        finish_ok();
        break;
      }
      if (!body().empty()) break;
      if (!co_await read_once()) break;
    }
    note_held();
  }

  /// Takes in what arrives without waiting (plain HTTP only: a TLS stream is read
  /// only by its coroutines), up to the stream buffer's bound.
  void read_ready() {
    while (!done_ && body().size() < kStreamBufferLimit) {
      if (const error_code ec = parse_buffered()) return fail(receive_error(ec));
      if (parser_->is_done()) return finish_ok();
      if (conn_->tls) return;
      auto into = conn_->buffer.prepare(kReadSize);
      const auto n = ::recv(conn_->socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return fail(receive_error(error_code(errno, boost::system::system_category())));
      }
      if (n == 0) {
        if (const error_code ec = parse_eof()) return fail(receive_error(ec));
        return finish_ok();
      }
      conn_->buffer.commit(static_cast<std::size_t>(n));
      received_ += static_cast<std::uint64_t>(n);
    }
  }

  /// Hands out the body bytes at hand; a reader that stops with the body unfinished
  /// leaves the socket unread until the next pull.
  std::string take_piece() {
    std::string out = std::move(body());
    body().clear();
    // A drained read buffer is let go while the caller deals with the piece.
    if (conn_ && conn_->buffer.size() == 0) conn_->buffer.shrink_to_fit();
    if (!done_) ++pauses_;
    return out;
  }

  static error::HttpError budget_error() {
    error::HttpError e;
    e.message = "server busy, answer buffers full";
    e.is_body = true;
    return e;
  }

  /// Holds room in the answer budget for the body so far, what the read buffer holds and
  /// the next read: the whole announced length at once, else a step at a time. An
  /// announced answer thus waits before it holds anything, and never holds part of the
  /// budget while it waits on others that do the same. False, with the exchange ended,
  /// when no room came in time.
  asio::awaitable<bool> make_room(std::optional<std::uint64_t> announced, std::size_t max_bytes) {
    if (!lease_.bounded()) co_return true;
    const std::size_t held = body().size() + conn_->buffer.size();
    const std::size_t need = announced ? std::max(static_cast<std::size_t>(*announced), held) : held + kReadSize;
    if (lease_.held() >= need) co_return true;
    if (!announced && lease_.try_hold(std::max(need, std::min(lease_.held() + kBudgetStep, max_bytes)))) co_return true;
    if (lease_.try_hold(need)) co_return true;
    const auto wait = idle_limit_.count() > 0 ? std::chrono::duration_cast<Clock::duration>(idle_limit_)
                                              : std::chrono::duration_cast<Clock::duration>(kDefaultRoomWait);
    const auto until = std::min(deadline_, Clock::now() + wait);
    if (co_await lease_.hold(need, until)) co_return true;
    const auto state = co_await asio::this_coro::cancellation_state;
    fail(state.cancelled() != asio::cancellation_type::none ? cancelled_error() : budget_error());
    co_return false;
  }

  error::HttpError busy_error() const {
    error::HttpError e;
    e.message = fmt::format("error reading response body from url ({})", where());
    e.causes.push_back("another read of this response is still in progress");
    e.is_body = true;
    return e;
  }
};

/// Marks a read in progress for as long as it lives.
class ReadingGuard {
 public:
  explicit ReadingGuard(Exchange& x) : x_(x) { x_.reading_ = true; }
  ~ReadingGuard() { x_.reading_ = false; }
  ReadingGuard(const ReadingGuard&) = delete;
  ReadingGuard& operator=(const ReadingGuard&) = delete;

 private:
  Exchange& x_;
};

}  // namespace detail

// ---- ClientResponse ----

ClientResponse::ClientResponse(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
ClientResponse::ClientResponse(ClientResponse&& o) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&& o) noexcept = default;
// An exchange dropped before its end closes its connection with it.
ClientResponse::~ClientResponse() = default;

std::string ClientResponse::status_line() const {
  auto reason = reason_phrase(status_);
  return reason.empty() ? fmt::format("{}", status_) : fmt::format("{} {}", status_, reason);
}

std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (text::ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::size_t ClientResponse::peak_buffered() const noexcept { return exchange_ ? exchange_->peak_ : 0; }
std::size_t ClientResponse::pauses() const noexcept { return exchange_ ? exchange_->pauses_ : 0; }

asio::awaitable<std::expected<std::string, error::HttpError>> ClientResponse::read_all(std::size_t max_bytes) {
  detail::Exchange& x = *exchange_;
  if (x.reading_) co_return std::unexpected(x.busy_error());
  if (x.error_) co_return std::unexpected(*x.error_);
  detail::ReadingGuard guard(x);
  std::optional<std::uint64_t> announced;
  if (!x.done_) {
    if (const auto length = x.parser_->content_length()) announced = *length;
    if (announced) {
      if (*announced > max_bytes) {
        // Refused before it is read; the connection closes with the rest unread.
        x.fail(detail::Exchange::too_large_error(max_bytes));
        co_return std::unexpected(*x.error_);
      }
      // With room to spare past the end, so that a JSON reader that wants padding after
      // the text (the usage scan) can parse the answer where it lies instead of copying it.
      x.body().reserve(static_cast<std::size_t>(*announced) + detail::kJsonSpare);
    }
    // A chunk or a read-until-close piece past the limit is refused by the parser
    // before its bytes are appended: the string never grows beyond the limit.
    x.parser_->body_limit(max_bytes - std::min(max_bytes, x.body().size()));
  }
  while (!x.done_) {
    // Grown here rather than by the string's own doubling. Small answers double; past
    // kDoublingLimit the string takes the whole limit at once: pages the answer never
    // writes stay unmapped, and the doubling steps (each briefly holding the old copy
    // beside the new one, and the freed blocks the allocator keeps) would hold up to
    // twice the limit at the peak.
    std::string& so_far = x.body();
    const std::size_t want = so_far.size() + x.conn_->buffer.size();
    if (want > so_far.capacity()) {
      constexpr std::size_t kDoublingLimit = std::size_t{1} << 20;
      const std::size_t doubled = std::max(want, 2 * so_far.capacity());
      so_far.reserve(doubled > kDoublingLimit ? max_bytes : std::min(max_bytes, doubled));
    }
    if (const auto ec = x.parse_buffered()) {
      x.fail(ec == bhttp::error::body_limit ? detail::Exchange::too_large_error(max_bytes) : x.receive_error(ec));
      break;
    }
    if (x.body().size() > max_bytes) break;
    if (x.parser_->is_done()) {
      x.finish_ok();
      break;
    }
    if (!co_await x.make_room(announced, max_bytes)) break;
    if (!co_await x.read_once()) break;
  }
  if (!x.error_ && x.body().size() > max_bytes) x.fail(detail::Exchange::too_large_error(max_bytes));
  if (x.error_) {
    std::string().swap(x.body());
    x.lease_.reset();
    co_return std::unexpected(*x.error_);
  }
  x.note_held();
  std::string all = std::move(x.body());
  x.body().clear();
  co_return all;
}

BudgetLease ClientResponse::take_lease() noexcept {
  return exchange_ ? std::move(exchange_->lease_) : BudgetLease();
}

std::optional<std::expected<std::optional<std::string>, error::HttpError>> ClientResponse::try_next_chunk() {
  detail::Exchange& x = *exchange_;
  if (x.reading_) return std::nullopt;
  if (!x.done_) x.read_ready();
  x.note_held();
  if (!x.done_) return std::nullopt;
  if (!x.body().empty()) return std::optional<std::string>(x.take_piece());
  if (x.error_) return std::unexpected(*x.error_);
  return std::optional<std::string>();
}

void ClientResponse::set_idle_limit(std::chrono::milliseconds limit) noexcept {
  if (exchange_) exchange_->idle_limit_ = limit;
}

bool ClientResponse::idle_timed_out() const noexcept {
  return exchange_ && exchange_->timed_out_ && exchange_->expired_ == detail::Exchange::Limit::Idle;
}

void ClientResponse::interrupt() noexcept {
  if (!exchange_ || !exchange_->conn_) return;
  error_code ignored;
  exchange_->conn_->socket.cancel(ignored);
}

asio::awaitable<std::expected<std::optional<std::string>, error::HttpError>> ClientResponse::next_chunk() {
  detail::Exchange& x = *exchange_;
  if (x.reading_) co_return std::unexpected(x.busy_error());
  if (x.body().empty() && !x.done_) {
    detail::ReadingGuard guard(x);
    co_await x.read_piece();
  }
  if (!x.body().empty()) co_return std::optional<std::string>(x.take_piece());
  if (x.error_) co_return std::unexpected(*x.error_);
  co_return std::optional<std::string>();
}

// ---- Client ----

namespace detail {

/// The TLS settings of a client, made on its first https request: loading the trust
/// store costs memory that a client of plain HTTP never needs.
struct Tls {
  std::string extra_ca_file;
  std::once_flag once;
  std::unique_ptr<asio::ssl::context> context;
  std::string problem;

  /// The settings; null when they could not be made (`problem` says why).
  asio::ssl::context* get() {
    std::call_once(once, [this] {
      auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      error_code ec;
      ctx->set_default_verify_paths(ec);
      if (!ec && !extra_ca_file.empty()) ctx->load_verify_file(extra_ca_file, ec);
      if (!ec) ctx->set_verify_mode(asio::ssl::verify_peer, ec);
      if (ec) {
        problem = fmt::format("TLS settings: {}", ec.message());
        return;
      }
      context = std::move(ctx);
    });
    return context.get();
  }
};

}  // namespace detail

struct Client::Shared {
  std::vector<std::shared_ptr<detail::Pool>> pools;
  ClientSettings settings;
  std::atomic<std::size_t> next{0};
  detail::Tls tls;

  /// The pool of the caller's io_context (several on it in turn); any pool, in turn,
  /// for a caller from elsewhere.
  const std::shared_ptr<detail::Pool>& pick(const asio::execution_context* caller) {
    if (pools.size() == 1) return pools.front();
    std::size_t matching = 0;
    for (const auto& p : pools) matching += p->context == caller ? 1 : 0;
    if (matching == 1) {
      for (const auto& p : pools)
        if (p->context == caller) return p;
    }
    const std::size_t turn = next.fetch_add(1, std::memory_order_relaxed);
    if (matching == 0) return pools[turn % pools.size()];
    std::size_t skip = turn % matching;
    for (const auto& p : pools) {
      if (p->context != caller) continue;
      if (skip-- == 0) return p;
    }
    return pools.front();
  }
};

namespace {

/// The request line and headers, ready to be written ahead of the body.
std::expected<std::string, error::HttpError> request_head(const OutboundRequest& req, const detail::Target& t) {
  if (!detail::is_token(req.method)) return std::unexpected(detail::builder_error(req.url, "invalid HTTP method"));
  std::size_t size = req.method.size() + t.path.size() + t.host_header.size() + 64;
  bool has_host = false;
  for (const auto& [name, value] : req.headers) {
    if (!detail::is_token(name))
      return std::unexpected(detail::builder_error(req.url, fmt::format("invalid header name `{}`", name)));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected(detail::builder_error(req.url, fmt::format("invalid value for header `{}`", name)));
    has_host = has_host || text::ascii_iequals(name, "host");
    size += name.size() + value.size() + 4;
  }
  std::string head;
  head.reserve(size);
  head.append(req.method).append(" ").append(t.path).append(" HTTP/1.1\r\n");
  if (!has_host) head.append("Host: ").append(t.host_header).append("\r\n");
  for (const auto& [name, value] : req.headers) {
    // The framing is ours: it follows the body we send.
    if (text::ascii_iequals(name, "content-length") || text::ascii_iequals(name, "transfer-encoding")) continue;
    head.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  const bool no_body = req.method == "HEAD" || (req.method == "GET" && req.body.empty());
  if (!no_body) head.append(fmt::format("Content-Length: {}\r\n", req.body.size()));
  head.append("\r\n");
  return head;
}

void set_socket_options(tcp::socket& s, const ClientSettings& settings) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  if (settings.tcp_keepalive) {
    s.set_option(asio::socket_base::keep_alive(true), ignored);
    const int secs = static_cast<int>(settings.tcp_keepalive->count());
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

/// Opens a new connection for `x` (TCP, then TLS for https); false on failure, with
/// the exchange ended.
asio::awaitable<bool> connect(detail::Exchange& x, const ClientSettings& settings, detail::Tls& tls,
                              const asio::any_io_executor& ex) {
  const detail::Target& t = x.target_;
  x.conn_ = std::make_unique<detail::Connection>(x.pool_->executor);
  tcp::socket& sock = x.conn_->socket;
  error_code ec;
  const auto address = asio::ip::make_address(t.host, ec);
  const bool literal = !ec;
  if (literal) {
    std::tie(ec) = co_await sock.async_connect(tcp::endpoint(address, t.port), detail::kAwait);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), detail::kAwait);
    if (rec) {
      x.fail(x.io_error(rec, "Couldn't resolve host name", fmt::format("Could not resolve host: {}", t.host)));
      co_return false;
    }
    std::tie(ec, std::ignore) = co_await asio::async_connect(sock, results, detail::kAwait);
  }
  if (x.timed_out_ && !ec) ec = asio::error::timed_out;
  if (ec) {
    x.fail(x.io_error(ec, "Couldn't connect to server",
                      fmt::format("Failed to connect to {} port {} after {} ms: {}", t.host, t.port,
                                  detail::ms_since(x.started_), ec.message())));
    co_return false;
  }
  set_socket_options(sock, settings);
  if (t.tls) {
    asio::ssl::context* ctx = tls.get();
    if (!ctx) {
      x.fail(x.io_error({}, "TLS handshake failed", tls.problem));
      co_return false;
    }
    x.conn_->tls = std::make_unique<detail::TlsStream>(sock, *ctx);
    SSL* ssl = x.conn_->tls->native_handle();
    // The peer's certificate must name the host: an address literal as an IP entry,
    // a name (also sent as SNI) as a DNS entry.
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, t.host.c_str());
      SSL_set1_host(ssl, t.host.c_str());
    }
    auto [hec] = co_await x.conn_->tls->async_handshake(asio::ssl::stream_base::client, detail::kAwait);
    if (x.timed_out_ && !hec) hec = asio::error::timed_out;
    if (hec) {
      const long verdict = SSL_get_verify_result(ssl);
      std::string detail = verdict != X509_V_OK
                               ? fmt::format("certificate verify failed ({})", X509_verify_cert_error_string(verdict))
                               : hec.message();
      x.fail(x.io_error(hec, "TLS handshake failed", std::move(detail)));
      co_return false;
    }
  }
  x.connected_ = true;
  co_return true;
}

}  // namespace

std::expected<Client, error::HttpError> Client::create(const Executors& executors, ClientSettings settings) {
  std::vector<asio::any_io_executor> homes = executors.all();
  if (homes.size() == 1) homes.resize(std::max(1u, settings.engines), homes.front());
  settings.engines = static_cast<unsigned>(homes.size());
  auto shared = std::make_shared<Shared>();
  shared->settings = settings;
  shared->tls.extra_ca_file = settings.extra_ca_file;
  for (const auto& executor : homes) {
    shared->pools.push_back(std::make_shared<detail::Pool>(
        executor, std::chrono::duration_cast<Clock::duration>(settings.idle_timeout.value_or(detail::kDefaultIdleAge))));
  }
  return Client(std::move(shared));
}

const ClientSettings& Client::settings() const noexcept { return shared_->settings; }

asio::awaitable<std::expected<ClientResponse, error::HttpError>> Client::send(OutboundRequest request) const {
  const auto ex = co_await asio::this_coro::executor;
  auto target = detail::parse_target(request.url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto head = request_head(request, *target);
  if (!head) co_return std::unexpected(std::move(head.error()));
  const ClientSettings& settings = shared_->settings;
  auto x = std::make_shared<detail::Exchange>(shared_->pick(&asio::query(ex, asio::execution::context)),
                                              std::move(request.url), std::move(*target));
  x->head_request_ = request.method == "HEAD";
  x->lease_ = BudgetLease(settings.answer_budget);
  std::string body = std::move(request.body);
  const auto total = request.total_timeout.value_or(settings.total_timeout);
  if (total.count() > 0) x->deadline_ = x->started_ + total;
  // Until the head is in, the timer runs to `until_head`.
  auto until_head = x->deadline_;
  if (request.head_timeout && request.head_timeout->count() > 0) {
    x->head_limit_ = *request.head_timeout;
    x->head_deadline_ = x->started_ + x->head_limit_;
    until_head = std::min(until_head, x->head_deadline_);
  }

  // A cancellation that arrives between two of the exchange's operations makes the next
  // one throw instead of failing: the caller gets the same error value either way.
  try {
    // A pooled connection that the peer closed before any byte of the request went out
    // is replaced once; past the first byte the request may have been acted on.
    for (int attempt = 0;; ++attempt) {
      x->conn_ = x->pool_->take(x->target_.origin);
      const bool reused = x->conn_ != nullptr;
      if (reused) {
        x->connected_ = true;
        if (attempt == 0) x->arm_timer(ex, until_head);
      } else {
        x->connected_ = false;
        const auto connect_limit = settings.connect_timeout.count() > 0
                                       ? std::chrono::duration_cast<Clock::duration>(settings.connect_timeout)
                                       : std::chrono::duration_cast<Clock::duration>(detail::kDefaultConnectLimit);
        const auto connect_deadline = std::min(until_head, Clock::now() + connect_limit);
        x->arm_timer(ex, connect_deadline);
        if (!co_await connect(*x, settings, shared_->tls, ex)) co_return std::unexpected(*x->error_);
        if (connect_deadline != until_head) x->arm_timer(ex, until_head);
      }
      const std::array<asio::const_buffer, 2> out{asio::buffer(*head), asio::buffer(body)};
      auto [ec, n] = x->conn_->tls ? co_await asio::async_write(*x->conn_->tls, out, detail::kAwait)
                                   : co_await asio::async_write(x->conn_->socket, out, detail::kAwait);
      if (x->timed_out_ && !ec) ec = asio::error::timed_out;
      if (!ec) break;
      if (reused && n == 0 && attempt == 0 && !x->timed_out_ && ec != asio::error::operation_aborted) continue;
      x->fail(x->io_error(ec, "Failure when sending data to the peer", fmt::format("Send failure: {}", ec.message())));
      co_return std::unexpected(*x->error_);
    }
    // Sent whole: it is not sent again, so it need not be held while the answer comes.
    std::string().swap(body);
    head = std::string();

    x->new_parser();
    if (!co_await x->read_head()) co_return std::unexpected(*x->error_);
    if (until_head != x->deadline_ && !x->done_) {
      // The head limit ends with the head; the rest runs under the whole-request limit.
      if (x->deadline_ == Clock::time_point::max()) {
        x->timer_->cancel();
      } else {
        x->arm_timer(ex, x->deadline_);
      }
    }
    ClientResponse response(x);
    const auto& message = x->parser_->get();
    response.status_ = message.result_int();
    response.headers_.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message)
      response.headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // The parser's own copy is not read again (its framing state is kept apart from it).
    x->parser_->get().clear();
    x->note_held();
    if (!x->done_) ++x->pauses_;
    co_return response;
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  x->fail(x->cancelled_error());
  co_return std::unexpected(*x->error_);
}

}  // namespace quellmir::http
