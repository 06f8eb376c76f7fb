// Cleartext HTTP/2 (prior knowledge) on an nghttp2 server session. Everything here runs
// on the connection's strand: the session, every stream's task and the reader and
// writer coroutines.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "inbound/request_executor.hpp"
#include "inbound/server_detail.hpp"
#include "log/log.hpp"
#include "text/format.hpp"

namespace quellmir::http::detail {

namespace {

using namespace asio::experimental::awaitable_operators;
using error_code = boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Receive windows well above the default 64 KiB, so a body of the largest accepted size
// arrives without waiting for a window update every few frames.
constexpr std::uint32_t kStreamWindow = 1U << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// After the answer to a refused body, the rest of that body is read and dropped up to
// this much before the stream is reset: some clients (curl 7.88) report the reset as a
// failure and lose the answer, although the protocol allows it.
constexpr std::uint64_t kMaxDiscard = 8 * 1024 * 1024;
// Request header bytes per stream, trailers included (names, values and 32 bytes each,
// as HPACK counts).
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Output gathered from the session before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// Reads per readiness wake-up, so one busy connection does not hog its thread.
constexpr int kReadsPerWake = 8;

struct H2Stream {
  explicit H2Stream(std::int32_t stream_id) : id(stream_id) {}

  const std::int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool head_only = false;
  bool refused_body = false;  // too large: answered early, the rest dropped or reset
  std::uint64_t declared_length = 0;  // the request's content-length, 0 when absent
  std::size_t body_limit = kMaxRequestBody;  // of the request's path, known with its head
  std::uint64_t discarded = 0;        // body bytes dropped after the refusal
  bool answered = false;              // the whole answer to the refused body is out
  bool reset_sent = false;
  bool dispatched = false;    // the handler has been started
  // While the request body is still due: when the whole of it must have arrived.
  std::optional<std::chrono::steady_clock::time_point> body_due;
  bool running = false;       // the stream's task is alive
  bool closed = false;        // nghttp2 has closed the stream (or the connection is gone)
  // The answer body: the piece being sent, how much of it went out, and whether it is
  // the last one.
  std::string pending;
  // Kept with a whole answer's body (Response::hold) until the body is sent.
  std::shared_ptr<const void> pending_hold;
  std::size_t offset = 0;
  bool eof = false;
  bool want_data = false;  // the session ran out of body and asked for more
  std::optional<asio::steady_timer> wake;  // the task waits here for want_data
  // Bound to the task's co_spawn. Shared with the completion handler because the task's
  // cancellation state lives in the signal's memory and is touched until the very end
  // of the spawn, after this stream may be gone.
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
};

using SessionPtr = std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)>;
using CallbacksPtr =
    std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)>;

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values on submit (no NO_COPY flags), so views suffice.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket& socket, std::shared_ptr<const Handler> handler,
               const ServeOptions& options, Watchdog& watchdog)
      : socket_(socket),
        handler_(std::move(handler)),
        options_(options),
        watchdog_(watchdog),
        writer_wake_(socket.get_executor()) {}

  ~H2Connection() { session_.reset(); }

  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  /// Creates the session and queues the server's SETTINGS. False on failure.
  bool start();
  /// Feeds received bytes to the session. False when the connection must end.
  bool receive(const char* data, std::size_t size);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  /// Ends the session and cancels every stream task still running. After this call no
  /// stream task touches the session, the socket or the watchdog.
  void teardown();
  /// Only marks the connection closed; for a frame destroyed without running to its end.
  void mark_closed() noexcept { closed_ = true; }
  void update_watchdog();
  /// Sends GOAWAY: streams already open finish, new ones are refused, and the
  /// connection ends when the last one does.
  void go_away();

 private:
  friend struct Callbacks;

  /// Marks the connection as working on a stream, so the watchdog stays off. The
  /// destructor only counts: it also runs when a frame is destroyed with the io_context.
  class Busy {
   public:
    explicit Busy(H2Connection& c) : c_(c) {
      ++c_.busy_;
      c_.update_watchdog();
    }
    ~Busy() { --c_.busy_; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    H2Connection& c_;
  };

  H2Stream* stream_of(std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_.get(), id));
  }
  bool receive_available();
  bool collect_output();
  void wake_writer() {
    if (!closed_) writer_wake_.cancel();
  }
  void dispatch(H2Stream& s);
  void refuse_body(H2Stream& s);
  void stop_upload(H2Stream& s);
  void submit_answer(H2Stream& s, Response& res);
  asio::awaitable<void> serve_stream(std::shared_ptr<H2Stream> s);
  static asio::awaitable<void> run_stream(std::shared_ptr<H2Connection> c,
                                          std::shared_ptr<H2Stream> s);

  // nghttp2 callbacks, reached through Callbacks.
  int on_begin_headers(const nghttp2_frame* frame);
  int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame* frame);
  int on_data_chunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t size);
  int on_frame_send(const nghttp2_frame* frame);
  int on_stream_close(std::int32_t stream_id);
  ssize_t read_body(H2Stream& s, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

  tcp::socket& socket_;
  std::shared_ptr<const Handler> handler_;
  const ServeOptions& options_;
  Watchdog& watchdog_;
  SessionPtr session_{nullptr, &nghttp2_session_del};
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  asio::steady_timer writer_wake_;
  std::string out_;
  int busy_ = 0;
  bool writing_ = false;
  // Deadlines count from these, never from frames that carry no request or answer
  // (PING, SETTINGS, WINDOW_UPDATE), so such frames cannot keep a connection open.
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point progress_ = idle_since_;
  bool answer_queued_ = false;  // the output being written carries answer frames
  bool closed_ = false;
  bool going_away_ = false;
};

// The C callbacks: each casts user_data back to its connection and calls one member.
struct Callbacks {
  static H2Connection& of(void* user_data) { return *static_cast<H2Connection*>(user_data); }

  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return of(user_data).on_begin_headers(frame);
  }
  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                    std::uint8_t, void* user_data) {
    return of(user_data).on_header(
        frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
        std::string_view(reinterpret_cast<const char*>(value), valuelen));
  }
  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return of(user_data).on_frame_recv(frame);
  }
  static int data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                        const std::uint8_t* data, std::size_t len, void* user_data) {
    return of(user_data).on_data_chunk(stream_id, data, len);
  }
  static int frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return of(user_data).on_frame_send(frame);
  }
  static int stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                          void* user_data) {
    return of(user_data).on_stream_close(stream_id);
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
    return of(user_data).read_body(*static_cast<H2Stream*>(source->ptr), buf, length, flags);
  }
};

bool H2Connection::start() {
  nghttp2_session_callbacks* raw = nullptr;
  if (nghttp2_session_callbacks_new(&raw) != 0) return false;
  const CallbacksPtr callbacks(raw, &nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_headers_callback(raw, &Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(raw, &Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw, &Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, &Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(raw, &Callbacks::frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw, &Callbacks::stream_close);

  nghttp2_session* session = nullptr;
  if (nghttp2_session_server_new(&session, raw, this) != 0) return false;
  session_.reset(session);

  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  }};
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
    return false;
  }
  return nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

bool H2Connection::receive(const char* data, std::size_t size) {
  const auto rv = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(data), size);
  if (rv < 0) {
    QLOG_DEBUG(kLogTarget, "HTTP/2 input refused: {}", nghttp2_strerror(static_cast<int>(rv)));
    return false;
  }
  return true;
}

// Reads what the socket holds without waiting. Kept out of the coroutines so the read
// buffer lives on the stack, not in a frame that stays allocated while the connection idles.
bool H2Connection::receive_available() {
  std::array<char, kReadChunk> buf;
  for (int i = 0; i < kReadsPerWake; ++i) {
    error_code ec;
    const auto n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec) return false;
    if (!receive(buf.data(), n)) return false;
    if (n < buf.size()) return true;
  }
  return true;
}

asio::awaitable<void> H2Connection::read_loop() {
  try {
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) co_return;
    for (;;) {
      auto [wait_ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
      if (wait_ec || closed_) co_return;
      const bool ok = receive_available();
      wake_writer();
      if (!ok) co_return;
      update_watchdog();
    }
  } catch (...) {
    // Cancelled because the writer finished first.
  }
}

bool H2Connection::collect_output() {
  while (out_.size() < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      QLOG_DEBUG(kLogTarget, "HTTP/2 output failed: {}", nghttp2_strerror(static_cast<int>(n)));
      return false;
    }
    if (n == 0) break;
    // The session reuses its buffer on the next call, so the bytes are copied out.
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

asio::awaitable<void> H2Connection::write_loop() {
  try {
    for (;;) {
      if (closed_ || !collect_output()) co_return;
      if (!out_.empty()) {
        writing_ = true;
        update_watchdog();
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), use_tuple);
        writing_ = false;
        out_.clear();
        if (ec) co_return;
        if (answer_queued_) progress_ = std::chrono::steady_clock::now();
        answer_queued_ = false;
        update_watchdog();
        continue;
      }
      if (nghttp2_session_want_read(session_.get()) == 0 &&
          nghttp2_session_want_write(session_.get()) == 0) {
        co_return;
      }
      if (out_.capacity() > 2 * kWriteBatch) out_.shrink_to_fit();
      // Woken by wake_writer after every receive, submit and resume.
      writer_wake_.expires_at(asio::steady_timer::time_point::max());
      co_await writer_wake_.async_wait(use_tuple);
    }
  } catch (...) {
    // Cancelled because the reader finished first.
  }
}

void H2Connection::update_watchdog() {
  if (closed_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto arm_until = [&](std::chrono::steady_clock::time_point due) {
    watchdog_.arm(due > now ? std::chrono::ceil<std::chrono::milliseconds>(due - now)
                            : std::chrono::milliseconds(0));
  };
  if (writing_) {
    watchdog_.arm_write(options_.io_timeout, options_.write_stall_grace);
  } else if (streams_.empty()) {
    arm_until(idle_since_ + options_.header_timeout);
  } else if (busy_ > 0) {
    watchdog_.disarm();
  } else {
    // Every open stream waits on the client: the rest of its request body (due by a
    // fixed time, as over HTTP/1.1), or a window update for its answer (due within the
    // limit of the last request or answer bytes).
    auto due = progress_ + options_.io_timeout;
    for (const auto& [id, stream] : streams_) {
      if (stream->body_due && *stream->body_due < due) due = *stream->body_due;
    }
    arm_until(due);
  }
}

void H2Connection::go_away() {
  if (closed_ || going_away_) return;
  going_away_ = true;
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  wake_writer();
}

void H2Connection::teardown() {
  if (closed_) return;
  closed_ = true;
  // Deleting the session fires no on_stream_close, so the tasks are cancelled here.
  session_.reset();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->closed = true;
    if (s->running) {
      asio::post(socket_.get_executor(),
                 [signal = s->cancel] { signal->emit(asio::cancellation_type::terminal); });
    }
  }
}

int H2Connection::on_begin_headers(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<H2Stream>(frame->hd.stream_id);
  nghttp2_session_set_stream_user_data(session_.get(), s->id, s.get());
  progress_ = std::chrono::steady_clock::now();
  s->body_due = progress_ + options_.io_timeout;
  streams_.emplace(s->id, std::move(s));
  return 0;
}

int H2Connection::on_header(const nghttp2_frame* frame, std::string_view name,
                            std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* s = stream_of(frame->hd.stream_id);
  if (s == nullptr) return 0;
  // Trailers (a second HEADERS) are dropped, but they draw on the head's budget: past
  // it the stream is reset, however many CONTINUATION frames the block still has.
  s->header_bytes += name.size() + value.size() + 32;
  if (s->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (name == ":method") {
    s->request.method = value;
  } else if (name == ":path") {
    s->request.target = value;
  } else if (name == ":authority") {
    // Pseudo-headers come first, so this is the `host` a handler finds before any
    // `host` field of the request itself, as :authority takes precedence over it.
    s->request.headers.emplace_back("host", value);
  } else if (name == "host") {
    // One host per request: a `host` field that names another than :authority (or a
    // second one) would let the host check and the handler see different hosts.
    if (const auto known = s->request.header("host")) {
      if (*known == value) return 0;
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    s->request.headers.emplace_back(name, value);
  } else if (!name.starts_with(':')) {
    s->request.headers.emplace_back(name, value);
  }
  return 0;
}

int H2Connection::on_frame_recv(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  H2Stream* s = stream_of(frame->hd.stream_id);
  if (s == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s->head_only = s->request.method == "HEAD";
    s->body_limit = options_.body_limit(path_view_of(s->request.target));
    if (const auto declared = s->request.header("content-length")) {
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
      if (ec == std::errc()) s->declared_length = length;
      if (s->declared_length > s->body_limit) {
        refuse_body(*s);
      } else if (s->declared_length > 0) {
        s->request.body.reserve(s->declared_length + kBodySpare);
      }
    }
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    s->body_due.reset();
    dispatch(*s);
  }
  return 0;
}

int H2Connection::on_data_chunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t size) {
  H2Stream* s = stream_of(stream_id);
  if (s == nullptr) return 0;
  if (s->refused_body) {
    s->discarded += size;
    if (s->answered && s->discarded > kMaxDiscard) stop_upload(*s);
    return 0;
  }
  if (s->dispatched) return 0;
  if (s->request.body.size() + size > s->body_limit) {
    refuse_body(*s);
    return 0;
  }
  s->request.body.append(reinterpret_cast<const char*>(data), size);
  return 0;
}

int H2Connection::on_frame_send(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) answer_queued_ = true;
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  H2Stream* s = stream_of(frame->hd.stream_id);
  if (s == nullptr || !s->refused_body) return 0;
  // The answer to a refused body is out: a modest rest of the upload is dropped as it
  // comes, a large one is stopped.
  s->answered = true;
  if (s->declared_length > kMaxDiscard || s->discarded > kMaxDiscard) stop_upload(*s);
  return 0;
}

void H2Connection::stop_upload(H2Stream& s) {
  if (s.reset_sent || nghttp2_session_get_stream_remote_close(session_.get(), s.id) != 0) return;
  s.reset_sent = true;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
}

int H2Connection::on_stream_close(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  auto s = std::move(it->second);
  streams_.erase(it);
  if (streams_.empty()) idle_since_ = std::chrono::steady_clock::now();
  s->closed = true;
  if (s->running) {
    // Posted rather than emitted here: a cancelled operation may complete inline, and
    // its coroutine must not run inside the session's callback.
    asio::post(socket_.get_executor(),
               [signal = s->cancel] { signal->emit(asio::cancellation_type::terminal); });
  }
  return 0;
}

ssize_t H2Connection::read_body(H2Stream& s, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags) {
  const auto left = s.pending.size() - s.offset;
  if (left > 0) {
    const auto n = std::min(left, length);
    std::memcpy(buf, s.pending.data() + s.offset, n);
    s.offset += n;
    if (s.offset == s.pending.size()) {
      s.pending.clear();
      s.offset = 0;
      if (s.eof) {
        // The last piece is out: its memory goes now, not with the stream.
        std::string().swap(s.pending);
        s.pending_hold.reset();
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (!s.want_data) {
        // This piece is handed to the session: the producer may make the next one.
        s.want_data = true;
        if (s.wake) s.wake->cancel();
      }
    }
    return static_cast<ssize_t>(n);
  }
  if (s.eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  if (!s.want_data) {
    s.want_data = true;
    if (s.wake) s.wake->cancel();
  }
  return NGHTTP2_ERR_DEFERRED;
}

void H2Connection::refuse_body(H2Stream& s) {
  s.refused_body = true;
  s.request.body_too_large = true;
  std::string().swap(s.request.body);
  dispatch(s);
}

void H2Connection::dispatch(H2Stream& s) {
  if (s.dispatched) return;
  const auto it = streams_.find(s.id);
  if (it == streams_.end()) return;
  s.dispatched = true;
  s.running = true;
  s.request.path = path_of(s.request.target);
  s.request.id = log::new_request_id();
  auto stream = it->second;
  // co_spawn starts the task through a post, so the handler never runs inside a callback.
  // The task's executor carries the request's id for everything the stream does.
  with_request_executor(socket_.get_executor(), s.request.id, [&](const auto& ex) {
    asio::co_spawn(ex, run_stream(shared_from_this(), stream),
                   asio::bind_cancellation_slot(stream->cancel->slot(),
                                                [keep = stream->cancel](std::exception_ptr) {}));
  });
}

asio::awaitable<void> H2Connection::run_stream(std::shared_ptr<H2Connection> c,
                                               std::shared_ptr<H2Stream> s) {
  try {
    const Drain::InFlight in_flight(c->options_.drain.get());
    co_await c->serve_stream(s);
  } catch (...) {
    // Cancelled with its stream or connection; the answer, if any, is already settled.
  }
  s->running = false;
  c->update_watchdog();
}

void H2Connection::submit_answer(H2Stream& s, Response& res) {
  const unsigned status = res.status >= 100 && res.status <= 999 ? res.status : 500;
  const bool no_body = status_has_no_body(status) || s.head_only;
  std::array<char, 4> status_text{};
  std::to_chars(status_text.data(), status_text.data() + 3, status);

  std::vector<nghttp2_nv> nva;
  nva.reserve(res.headers.size() + 2);
  // HTTP/2 field names are lower-case on the wire; storage for names that were not.
  std::vector<std::string> lowered;
  lowered.reserve(res.headers.size());
  nva.push_back(make_nv(":status", std::string_view(status_text.data(), 3)));
  for (const auto& [name, value] : res.headers) {
    if (!is_sendable_header(name, value)) continue;
    std::string_view wire_name = name;
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      auto& low = lowered.emplace_back(name);
      std::transform(low.begin(), low.end(), low.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      wire_name = low;
    }
    nva.push_back(make_nv(wire_name, value));
  }
  std::string length;
  if (!res.stream && !status_has_no_body(status)) {
    length = std::to_string(res.body.size());
    nva.push_back(make_nv("content-length", length));
  }

  bool has_body = false;
  if (res.stream) {
    has_body = !no_body;
  } else {
    has_body = !no_body && !res.body.empty();
    if (has_body) {
      s.pending = std::move(res.body);
      s.pending_hold = std::move(res.hold);
    }
  }
  if (!has_body || !res.stream) s.eof = true;

  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &Callbacks::read_body;
  const int rv = nghttp2_submit_response(session_.get(), s.id, nva.data(), nva.size(),
                                         has_body ? &provider : nullptr);
  if (rv != 0) {
    QLOG_DEBUG(kLogTarget, "HTTP/2 answer refused: {}", nghttp2_strerror(rv));
    s.eof = true;
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  }
  wake_writer();
}

asio::awaitable<void> H2Connection::serve_stream(std::shared_ptr<H2Stream> s) {
  Response res;
  {
    Busy busy(*this);
    res = co_await call_handler(*handler_, std::move(s->request), options_.request_id_header);
  }
  update_watchdog();
  if (closed_ || s->closed) co_return;
  if (res.stream) s->wake.emplace(socket_.get_executor());
  submit_answer(*s, res);
  if (s->eof) co_return;  // whole, empty or refused: the stream task is done

  for (;;) {
    while (!s->want_data) {
      if (closed_ || s->closed) co_return;
      s->wake->expires_at(asio::steady_timer::time_point::max());
      co_await s->wake->async_wait(use_tuple);
    }
    if (closed_ || s->closed) co_return;
    s->want_data = false;
    std::expected<std::optional<std::string>, error::HttpError> piece;
    {
      Busy busy(*this);
      try {
        piece = co_await res.stream->next();
      } catch (const std::exception& e) {
        piece = std::unexpected(error::HttpError{.message = e.what()});
      }
    }
    update_watchdog();
    if (closed_ || s->closed) co_return;
    if (!piece) {
      QLOG_DEBUG(kLogTarget, "Response body failed: {}", text::log_text(piece.error().display()));
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
      wake_writer();
      co_return;
    }
    if (*piece) {
      s->pending = std::move(**piece);
      s->offset = 0;
    } else {
      s->eof = true;
    }
    nghttp2_session_resume_data(session_.get(), s->id);
    wake_writer();
    if (s->eof) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_h2(tcp::socket& socket, std::string received,
                             std::shared_ptr<const Handler> handler, const ServeOptions& options,
                             Watchdog& watchdog, ConnectionHooks& hooks) {
  auto c = std::make_shared<H2Connection>(socket, std::move(handler), options, watchdog);
  // Stream tasks outlive this frame; once it is gone they must leave the watchdog and
  // socket alone, even when the frame is destroyed rather than finished.
  struct Closer {
    H2Connection& c;
    ConnectionHooks& hooks;
    ~Closer() {
      c.mark_closed();
      hooks.on_drain = nullptr;
    }
  } closer{*c, hooks};
  if (c->start() && c->receive(received.data(), received.size())) {
    std::string().swap(received);
    hooks.on_drain = [raw = c.get()] { raw->go_away(); };
    if (options.drain && options.drain->draining()) c->go_away();
    c->update_watchdog();
    co_await (c->read_loop() || c->write_loop());
  }
  c->teardown();
}

}  // namespace quellmir::http::detail
