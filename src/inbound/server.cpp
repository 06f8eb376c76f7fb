// The listener, the protocol choice on each new connection, and HTTP/1.1 on Beast.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "inbound/request_parser.hpp"
#include "inbound/request_executor.hpp"
#include "inbound/server_detail.hpp"
#include "inbound/write_stall.hpp"
#include "log/log.hpp"
#include "text/format.hpp"

namespace quellmir::http {

std::optional<std::string_view> Request::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

namespace detail {

namespace {

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The fields the server writes itself, by length first so most names cost one compare.
bool is_server_owned(std::string_view name) noexcept {
  switch (name.size()) {
    case 7: return boost::beast::iequals(name, "upgrade");
    case 10: return boost::beast::iequals(name, "connection") || boost::beast::iequals(name, "keep-alive");
    case 14: return boost::beast::iequals(name, "content-length");
    case 16: return boost::beast::iequals(name, "proxy-connection");
    case 17: return boost::beast::iequals(name, "transfer-encoding");
    default: return false;
  }
}

}  // namespace

// Shared with the pending timer wait, which may complete after the Watchdog is gone.
struct Watchdog::State {
  State(tcp::socket& s, std::chrono::milliseconds idle)
      : socket(&s), timer(s.get_executor()), idle_period(idle) {}
  tcp::socket* socket;  // null once the Watchdog is gone
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline{};
  std::chrono::milliseconds idle_period;
  bool armed = false;
  // Set while a write is under way (arm_write): its limit, its grace, when the client
  // last took bytes, and the acknowledged byte count seen at the last judgement.
  bool writing = false;
  std::chrono::milliseconds write_limit{};
  std::chrono::milliseconds write_grace{};
  std::chrono::steady_clock::time_point progress_at{};
  std::optional<std::uint64_t> acked_seen;
};

std::optional<std::chrono::milliseconds> Watchdog::extend_write(State& s,
                                                                std::chrono::steady_clock::time_point now) {
  const auto state = read_send_state(s.socket->native_handle());
  if (!state) return std::nullopt;
  if (s.acked_seen && state->bytes_acked != *s.acked_seen) s.progress_at = now;
  s.acked_seen = state->bytes_acked;
  const auto stalled_for = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.progress_at);
  const auto again = judge_write_stall(*state, s.write_limit, stalled_for, s.write_grace);
  QLOG_DEBUG(kLogTarget,
             "Write made no progress for {} ms (acknowledged {}, in flight {}, probes unanswered {}, "
             "window {}, last acknowledgement {} ms ago): {}",
             stalled_for.count(), state->bytes_acked, state->unacked, state->probes, state->send_window,
             state->since_last_ack.count(), again ? "the client is still there, waiting" : "closing");
  return again;
}

Watchdog::Watchdog(tcp::socket& socket, std::chrono::milliseconds idle_period)
    : state_(std::make_shared<State>(socket, idle_period)) {
  wait(state_);
}

Watchdog::~Watchdog() {
  state_->socket = nullptr;
  state_->timer.cancel();
}

void Watchdog::arm(std::chrono::milliseconds limit) {
  State& s = *state_;
  s.deadline = std::chrono::steady_clock::now() + limit;
  s.armed = true;
  s.writing = false;
  // A wait already set for a later time is moved forward (the cancelled wait sets it
  // again); an earlier one just waits again when it fires.
  if (s.deadline < s.timer.expiry()) s.timer.expires_at(s.deadline);
}

void Watchdog::arm_write(std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
  arm(limit);
  State& s = *state_;
  s.writing = true;
  s.write_limit = limit;
  s.write_grace = grace;
  s.progress_at = std::chrono::steady_clock::now();
  s.acked_seen.reset();
}

void Watchdog::disarm() noexcept {
  state_->armed = false;
  state_->writing = false;
}

void Watchdog::wait(const std::shared_ptr<State>& state) {
  State& s = *state;
  const auto now = std::chrono::steady_clock::now();
  if (s.armed && now >= s.deadline && s.writing) {
    if (const auto again = extend_write(s, now)) s.deadline = now + *again;
  }
  if (s.armed && now >= s.deadline) {
    boost::system::error_code ignored;
    s.socket->shutdown(tcp::socket::shutdown_both, ignored);
    s.socket->close(ignored);
    return;
  }
  s.timer.expires_at(s.armed ? s.deadline : now + s.idle_period);
  s.timer.async_wait([state](boost::system::error_code) {
    if (state->socket) wait(state);
  });
}

asio::awaitable<Response> call_handler(const Handler& handler, Request req, std::string_view id_header) {
  std::string failure;
  const std::uint64_t id = req.id;
  const auto with_id = [&](Response res) {
    if (!id_header.empty() && id != 0) {
      const auto text = log::request_id_text(id);
      res.headers.emplace_back(std::string(id_header), std::string(text.data(), text.size()));
    }
    return res;
  };
  try {
    co_return with_id(co_await handler(std::move(req)));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // A handler torn down with its connection is not a handler failure.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) {
    QLOG_ERROR(kLogTarget, "Request handler failed: {}", text::log_text(failure));
  }
  co_return with_id(Response{.status = 500});
}

std::optional<std::string_view> absolute_authority(std::string_view target) {
  if (target.starts_with('/')) return std::nullopt;
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  target.remove_prefix(scheme + 3);
  return target.substr(0, std::min(target.find_first_of("/?#"), target.size()));
}

std::string_view path_view_of(std::string_view target) noexcept {
  if (!target.starts_with('/')) {
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target.substr(0, target.find('?'));
}

std::string path_of(std::string_view target) { return std::string(path_view_of(target)); }

bool is_sendable_header(std::string_view name, std::string_view value) noexcept {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  for (const char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return !is_server_owned(name);
}

}  // namespace detail

std::size_t ServeOptions::body_limit(std::string_view path) const noexcept {
  for (const auto& p : large_body_paths) {
    if (p == path) return std::max(large_body_bytes, kMaxRequestBody);
  }
  return kMaxRequestBody;
}

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using detail::tcp;
using detail::Watchdog;
using error_code = boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Bytes of later pipelined requests read while an answer streams; past this the
// client-gone watch stops reading until the answer is done.
constexpr std::size_t kPipelineBacklog = 64 * 1024;
// Read size of the client-gone watch while an answer streams.
constexpr std::size_t kWatchRead = 512;
// Room in the read buffer while a connection waits for its next request; a larger
// buffer is given back once an answer is done.
constexpr std::size_t kIdleBufferCapacity = 8 * 1024;
// Room made in the read buffer before a body of known length is read.
constexpr std::size_t kBodyReadChunk = 64 * 1024;
// After refusing a body, at most this much of it is read and dropped, for at most
// kLingerLimit, so the client sees the answer instead of a reset.
constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds kLingerLimit{2000};
static_assert(kPipelineBacklog + kWatchRead <= detail::kMaxReadBuffer);
static_assert(detail::kMaxHeadBytes + kBodyReadChunk <= detail::kMaxReadBuffer);
// Bytes an answer may have queued in the kernel beyond what is in flight to the client.
constexpr int kNotSentLowat = 128 * 1024;
// Pause after an accept failed for lack of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

using detail::RequestParser;

/// One HTTP/1.1 connection's state, owned by its coroutine's frame.
struct H1 {
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  const Handler& handler;
  const ServeOptions& options;
  Watchdog& watchdog;
  std::string head{};  // the answer head, reused across requests
  // The client's end of the stream (or a failure) was read while an answer streamed.
  // The reactor reports that end once: a later read would wait for it in vain.
  bool peer_gone = false;
};

enum class Framing : std::uint8_t { Length, Chunked, UntilClose, None };
enum class Sent : std::uint8_t { KeepOpen, Close, Abort };

void append_number(std::string& out, std::size_t n) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  out.append(digits.data(), end);
}

unsigned sane_status(unsigned status) { return status >= 100 && status <= 999 ? status : 500; }

void build_head(std::string& out, unsigned version, unsigned status, const Response& res,
                Framing framing, bool close) {
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(out, status);
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason != "<unknown-status>") out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (!detail::is_sendable_header(name, value)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  switch (framing) {
    case Framing::Length:
      out += "content-length: ";
      append_number(out, res.body.size());
      out += "\r\n";
      break;
    case Framing::Chunked:
      out += "transfer-encoding: chunked\r\n";
      break;
    case Framing::UntilClose:
    case Framing::None:
      break;
  }
  if (close) {
    if (version != 10) out += "connection: close\r\n";
  } else if (version == 10) {
    out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
}

Request make_request(RequestParser& parser, bool too_large) {
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.path = detail::path_of(req.target);
  const auto authority = detail::absolute_authority(req.target);
  // Sized once: grown one field at a time, a usual head would take three allocations.
  req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())) + (authority ? 1 : 0));
  if (authority) req.headers.emplace_back("host", std::string(*authority));
  for (const auto& field : msg) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (authority && name == "host") continue;
    req.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  if (!too_large) req.body = std::move(msg.body());
  req.body_too_large = too_large;
  return req;
}

enum class ReadFailure : std::uint8_t { Quiet, BadRequest, HeaderTooLarge, NotImplemented };

ReadFailure classify(const error_code& ec, const RequestParser& parser) {
  if (ec == bhttp::error::bad_transfer_encoding &&
      parser.framing_fault() == RequestParser::FramingFault::UnknownCoding) {
    return ReadFailure::NotImplemented;
  }
  // An overflowing read buffer means a chunk-size line or trailer section that does not
  // end: the body itself never stays in the buffer.
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return ReadFailure::HeaderTooLarge;
  }
  if (&ec.category() != &bhttp::make_error_code(bhttp::error::bad_method).category()) {
    return ReadFailure::Quiet;  // socket errors, time-outs, closed connections
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == bhttp::error::short_read || ec == bhttp::error::stale_parser) {
    return ReadFailure::Quiet;
  }
  return ReadFailure::BadRequest;
}

// Half-closes, then reads and drops what the client still sends for a short while, so
// that unread request bytes do not turn the close into a reset that loses the answer.
asio::awaitable<void> linger_close(H1& c) {
  error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.watchdog.arm(std::min(c.options.io_timeout, kLingerLimit));
  c.buffer.clear();
  std::size_t drained = 0;
  while (drained < kMaxDrain) {
    auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(16 * 1024), use_tuple);
    if (ec) break;
    drained += n;
  }
}

asio::awaitable<void> send_refusal(H1& c, ReadFailure failure) {
  static constexpr std::string_view kBadRequest =
      "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  static constexpr std::string_view kHeaderTooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n"
      "connection: close\r\n\r\n";
  static constexpr std::string_view kNotImplemented =
      "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  c.watchdog.arm(c.options.io_timeout);
  std::string_view text = kBadRequest;
  switch (failure) {
    case ReadFailure::HeaderTooLarge: text = kHeaderTooLarge; break;
    case ReadFailure::NotImplemented: text = kNotImplemented; break;
    case ReadFailure::BadRequest:
    case ReadFailure::Quiet: break;
  }
  auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(text), use_tuple);
  if (!ec) co_await linger_close(c);
}

// Reads the body into `parser` as Beast's read does, except that a chunked body whose
// framing holds a line ended by a bare LF fails at once with `bad_line_ending`, where
// the parser would wait for a CRLF until the connection's time limit.
asio::awaitable<error_code> read_body(H1& c, RequestParser& parser) {
  parser.eager(true);
  for (;;) {
    if (c.buffer.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      if (parser.is_done()) co_return error_code{};
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
      const std::string_view rest(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
      if (parser.bare_lf_in_framing(rest)) co_return bhttp::error::bad_line_ending;
    }
    if (c.buffer.size() >= c.buffer.max_size()) co_return bhttp::error::buffer_overflow;
    const std::size_t room = std::min(std::max<std::size_t>(512, c.buffer.capacity() - c.buffer.size()),
                                      c.buffer.max_size() - c.buffer.size());
    auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(room), use_tuple);
    if (ec == asio::error::eof) {
      error_code end;
      parser.put_eof(end);
      if (!end && !parser.is_done()) end = bhttp::error::partial_message;
      co_return end;
    }
    if (ec) co_return ec;
    c.buffer.commit(n);
  }
}

bool expects_continue(const RequestParser::message_type& msg) {
  const auto it = msg.find(bhttp::field::expect);
  return it != msg.end() && beast::iequals(it->value(), "100-continue");
}

// Writes all of `buffers` under a limit on progress, not on the whole: a slow reader of a
// large answer is served as long as it keeps taking bytes. Each pass writes at least one
// byte and re-arms the limit. Returns the write's failure, if any.
template <class Buffers>
asio::awaitable<error_code> write_with_progress(H1& c, const Buffers& buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    c.watchdog.arm_write(c.options.io_timeout, c.options.write_stall_grace);
    auto [ec, n] = co_await c.socket.async_write_some(rest, use_tuple);
    if (ec) co_return ec;
    rest.consume(n);
  }
  co_return error_code{};
}

asio::awaitable<Sent> send_whole(H1& c, unsigned version, bool head_only, bool close,
                                 Response& res) {
  const unsigned status = sane_status(res.status);
  const bool no_body = detail::status_has_no_body(status);
  build_head(c.head, version, status, res, no_body ? Framing::None : Framing::Length, close);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(c.head), asio::buffer(res.body)};
  if (head_only || no_body) buffers[1] = asio::const_buffer();
  if (co_await write_with_progress(c, buffers)) co_return Sent::Abort;
  co_return close ? Sent::Close : Sent::KeepOpen;
}

// Pulls the body and writes it; each piece is pulled only after the previous one was
// written. Never throws: the race in send_streamed waits for a success.
asio::awaitable<void> pump_body(H1& c, BodyStream& stream, bool chunked, bool& failed) {
  try {
    for (;;) {
      c.watchdog.disarm();
      auto piece = co_await stream.next();
      if (!piece) {
        QLOG_DEBUG(detail::kLogTarget, "Response body failed: {}",
                   text::log_text(piece.error().display()));
        failed = true;
        co_return;
      }
      c.watchdog.arm(c.options.io_timeout);
      if (!*piece) {
        if (chunked) failed = static_cast<bool>(co_await write_with_progress(c, asio::buffer("0\r\n\r\n", 5)));
        co_return;
      }
      const std::string& data = **piece;
      if (data.empty()) continue;
      error_code ec;
      if (chunked) {
        std::array<char, 24> size_line{};
        const auto end = fmt::format_to(size_line.data(), "{:x}\r\n", data.size());
        const std::array<asio::const_buffer, 3> buffers{
            asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data())),
            asio::buffer(data), asio::buffer("\r\n", 2)};
        ec = co_await write_with_progress(c, buffers);
      } else {
        ec = co_await write_with_progress(c, asio::const_buffer(asio::buffer(data)));
      }
      if (ec) {
        failed = true;
        co_return;
      }
    }
  } catch (const std::exception& e) {
    QLOG_DEBUG(detail::kLogTarget, "Response body failed: {}", e.what());
    failed = true;
  } catch (...) {
    failed = true;
  }
}

// The pieces of a streamed body that were at hand when its head was ready.
struct Gathered {
  static constexpr std::size_t kMax = 4;
  enum class Tail { Open, Ended, Failed };
  std::array<std::string, kMax> pieces;
  std::array<std::array<char, 24>, kMax> size_lines{};
  std::size_t count = 0;
  Tail tail = Tail::Open;
};

// Takes what the stream has at hand without waiting, up to a few pieces (bounded: a
// producer that is always ready is left to the pump and its back-pressure).
void gather_ready(BodyStream& stream, Gathered& out) {
  try {
    for (std::size_t tries = 0; tries < 2 * Gathered::kMax && out.count < Gathered::kMax; ++tries) {
      auto piece = stream.try_next();
      if (!piece) return;
      if (!*piece) {
        QLOG_DEBUG(detail::kLogTarget, "Response body failed: {}",
                   text::log_text(piece->error().display()));
        out.tail = Gathered::Tail::Failed;
        return;
      }
      if (!**piece) {
        out.tail = Gathered::Tail::Ended;
        return;
      }
      if ((**piece)->empty()) continue;
      out.pieces[out.count++] = std::move(***piece);
    }
  } catch (const std::exception& e) {
    QLOG_DEBUG(detail::kLogTarget, "Response body failed: {}", e.what());
    out.tail = Gathered::Tail::Failed;
  } catch (...) {
    out.tail = Gathered::Tail::Failed;
  }
}

// Writes the head of a streamed answer together with what of its body is at hand
// already (all of it, when the answer was read whole before its head was passed on), in
// one write. `stream` is null when no body is sent. A coroutine of its own, so that what
// it holds is gone before the stream's long wait. Nullopt when the write failed.
asio::awaitable<std::optional<Gathered::Tail>> write_head_and_ready(H1& c, BodyStream* stream,
                                                                    bool chunked) {
  Gathered ready;
  if (stream != nullptr) gather_ready(*stream, ready);
  std::array<asio::const_buffer, 2 + 3 * Gathered::kMax> buffers;
  std::size_t used = 0;
  buffers[used++] = asio::buffer(c.head);
  for (std::size_t i = 0; i < ready.count; ++i) {
    const std::string& data = ready.pieces[i];
    if (chunked) {
      auto& line = ready.size_lines[i];
      const auto end = fmt::format_to(line.data(), "{:x}\r\n", data.size());
      buffers[used++] = asio::buffer(line.data(), static_cast<std::size_t>(end - line.data()));
      buffers[used++] = asio::buffer(data);
      buffers[used++] = asio::buffer("\r\n", 2);
    } else {
      buffers[used++] = asio::buffer(data);
    }
  }
  if (ready.tail == Gathered::Tail::Ended && chunked) buffers[used++] = asio::buffer("0\r\n\r\n", 5);
  // An answer read whole goes out in this write: it may take many times the limit for a
  // slow reader, so the limit is on its progress.
  const std::span<const asio::const_buffer> parts(buffers.data(), used);
  if (co_await write_with_progress(c, parts)) co_return std::nullopt;
  co_return ready.tail;
}

// Completes when the client has closed or broken the connection. Bytes of a pipelined
// next request are kept in the buffer.
asio::awaitable<void> watch_client_gone(H1& c) {
  try {
    for (;;) {
      if (c.buffer.size() >= kPipelineBacklog) {
        asio::steady_timer park(c.socket.get_executor(), asio::steady_timer::time_point::max());
        co_await park.async_wait(use_tuple);
        // Only cancellation ends the park, and then the other side has already won.
        co_return;
      }
      auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kWatchRead), use_tuple);
      if (ec) {
        if (ec != asio::error::operation_aborted) c.peer_gone = true;
        co_return;
      }
      c.buffer.commit(n);
    }
  } catch (...) {
    // Cancelled while the answer finished; nothing to report.
  }
}

asio::awaitable<Sent> send_streamed(H1& c, unsigned version, bool head_only, bool keep_alive,
                                    Response& res) {
  const unsigned status = sane_status(res.status);
  const bool no_body = detail::status_has_no_body(status);
  const bool chunked = version != 10;
  const bool close = !keep_alive || !chunked;
  build_head(c.head, version, status, res,
             no_body ? Framing::None : (chunked ? Framing::Chunked : Framing::UntilClose), close);
  const auto tail =
      co_await write_head_and_ready(c, head_only || no_body ? nullptr : res.stream.get(), chunked);
  if (!tail) co_return Sent::Abort;
  if (head_only || no_body || *tail != Gathered::Tail::Open) {
    res.stream.reset();
    if (*tail == Gathered::Tail::Failed) co_return Sent::Abort;
    co_return close ? Sent::Close : Sent::KeepOpen;
  }
  // A stream may last minutes: the room its request and head took is given back
  // meanwhile.
  if (c.buffer.size() == 0) c.buffer.shrink_to_fit();
  std::string().swap(c.head);
  decltype(res.headers)().swap(res.headers);  // (assigning `{}` would keep the capacity)
  bool failed = false;
  const auto winner = co_await (pump_body(c, *res.stream, chunked, failed) || watch_client_gone(c));
  // The producer goes now, whether it finished, failed or lost its client.
  res.stream.reset();
  // The client may have closed just as the last piece went out: the answer is whole,
  // and the connection is over.
  if (winner.index() == 1 || failed || c.peer_gone) co_return Sent::Abort;
  co_return close ? Sent::Close : Sent::KeepOpen;
}

asio::awaitable<Sent> answer_h1(H1& c, Request req, unsigned version, bool head_only, bool keep_alive) {
  Response res = co_await detail::call_handler(c.handler, std::move(req), c.options.request_id_header);
  // Once serving ends, each answer is the connection's last.
  const bool keep = keep_alive && !(c.options.drain && c.options.drain->draining());
  // Two statements rather than one conditional expression: g++ 12 miscompiles a
  // co_await in each arm of a `?:` under co_return.
  if (res.stream) co_return co_await send_streamed(c, version, head_only, keep, res);
  co_return co_await send_whole(c, version, head_only, !keep, res);
}

asio::awaitable<void> run_h1(H1& c) {
  for (;;) {
    // Room for a whole small request in one read (the buffer is given back while
    // requests are answered).
    if (c.buffer.capacity() < kIdleBufferCapacity) c.buffer.reserve(kIdleBufferCapacity);
    RequestParser parser;
    // The body limit is applied once the head is in, so that an oversized declared
    // length still yields a complete head for the handler.
    parser.body_limit(boost::none);
    {
      auto [ec, n] = co_await bhttp::async_read_header(c.socket, c.buffer, parser, use_tuple);
      if (ec) {
        if (const auto failure = classify(ec, parser); failure != ReadFailure::Quiet) {
          co_await send_refusal(c, failure);
        }
        co_return;
      }
    }
    auto& msg = parser.get();
    const unsigned version = msg.version() == 10 ? 10 : 11;
    // One Host, and in HTTP/1.1 always one; an absolute-form target names the host itself
    // (make_request puts its authority in place of the field), and must name one.
    const auto hosts = msg.count(bhttp::field::host);
    const auto authority = detail::absolute_authority(msg.target());
    if (hosts > 1 || (version == 11 && hosts == 0 && !authority) || (authority && authority->empty())) {
      co_await send_refusal(c, ReadFailure::BadRequest);
      co_return;
    }
    bool too_large = false;
    if (!parser.is_done()) {
      const auto length = parser.content_length();
      const std::size_t limit = c.options.body_limit(detail::path_view_of(msg.target()));
      if (length && *length > limit) {
        too_large = true;
      } else {
        c.watchdog.arm(c.options.io_timeout);
        if (version == 11 && expects_continue(msg)) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(kContinue), use_tuple);
          if (ec) co_return;
        }
        parser.body_limit(limit);
        // Each read fills at most the buffer's spare room; left as the head needed it, a
        // large body would come in a few KiB per system call.
        if (length && *length > c.buffer.capacity() - c.buffer.size()) {
          c.buffer.reserve(std::min<std::uint64_t>(
              detail::kMaxReadBuffer,
              c.buffer.size() + std::min<std::uint64_t>(*length, kBodyReadChunk)));
        }
        const error_code ec = co_await read_body(c, parser);
        if (ec == bhttp::error::body_limit) {
          too_large = true;
        } else if (ec) {
          if (const auto failure = classify(ec, parser); failure != ReadFailure::Quiet) {
            co_await send_refusal(c, failure);
          }
          co_return;
        }
      }
    }
    const bool keep_alive = msg.keep_alive() && !too_large;
    const bool head_only = msg.method() == bhttp::verb::head;

    // The request's bytes are used up: the room they took is not kept while the answer
    // is worked out and sent, which may take minutes. (With many requests waiting on
    // their upstreams at once, a few KiB each adds up; the next request's read costs one
    // allocation more, which measured as noise.)
    if (c.buffer.size() == 0) c.buffer.shrink_to_fit();
    c.watchdog.disarm();
    Request req = make_request(parser, too_large);
    req.id = log::new_request_id();
    msg.clear();  // the fields are copied into the request: not held while the answer lasts
    Sent sent = Sent::Abort;
    {
      const Drain::InFlight in_flight(c.options.drain.get());
      // The answer runs on an executor that carries the request's id (the connection's
      // own carries none); its body is pulled there too, so a stream's lines carry it.
      const std::uint64_t id = req.id;
      sent = co_await with_request_executor(co_await asio::this_coro::executor, id, [&](const auto& ex) {
        return asio::co_spawn(ex, answer_h1(c, std::move(req), version, head_only, keep_alive),
                              asio::use_awaitable);
      });
    }
    if (sent == Sent::Abort) co_return;
    if (too_large) {
      co_await linger_close(c);
      co_return;
    }
    // An answer that began before the drain did may have promised more: the connection
    // ends after it all the same.
    if (sent == Sent::Close || (c.options.drain && c.options.drain->draining())) {
      error_code ignored;
      c.socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (c.buffer.size() == 0 && c.buffer.capacity() > kIdleBufferCapacity) c.buffer.shrink_to_fit();
    c.watchdog.arm(c.options.header_timeout);
  }
}

// Reads until the first bytes tell the protocol apart, then serves the connection.
asio::awaitable<void> serve_connection(tcp::socket& socket, std::shared_ptr<const Handler> handler,
                                       const ServeOptions& options, Watchdog& watchdog,
                                       detail::ConnectionHooks& hooks) {
  beast::flat_buffer buffer(detail::kMaxReadBuffer);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(1024), use_tuple);
    if (ec) co_return;
    buffer.commit(n);
    const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    const auto common = std::min(got.size(), kPreface.size());
    if (got.substr(0, common) != kPreface.substr(0, common)) break;
    if (got.size() >= kPreface.size()) {
      std::string received(got);
      buffer = beast::flat_buffer();
      co_await detail::run_h2(socket, std::move(received), std::move(handler), options, watchdog, hooks);
      co_return;
    }
  }
  H1 c{socket, buffer, *handler, options, watchdog};
  co_await run_h1(c);
}

// Counts a connection as open for as long as it lives.
class OpenSlot {
 public:
  explicit OpenSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {}
  OpenSlot(OpenSlot&& other) noexcept = default;
  OpenSlot& operator=(OpenSlot&&) = delete;
  ~OpenSlot() {
    if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> open_;
};

// The slot lives in the coroutine frame, so the connection counts until its end.
asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                     ServeOptions options, OpenSlot /*slot*/) {
  Watchdog watchdog(socket, options.header_timeout);
  watchdog.arm(options.header_timeout);
  detail::ConnectionHooks hooks;
  Drain::Watch drain_watch;
  if (options.drain) {
    drain_watch = Drain::watch(options.drain, Drain::Kind::Connection, socket.get_executor(),
                               [&socket, &hooks](Drain::Phase phase) {
                                 if (phase == Drain::Phase::Begin && hooks.on_drain) hooks.on_drain();
                                 if (phase == Drain::Phase::Close) {
                                   error_code ignored;
                                   socket.shutdown(tcp::socket::shutdown_both, ignored);
                                   socket.close(ignored);
                                 }
                               });
  }
  try {
    co_await serve_connection(socket, std::move(handler), options, watchdog, hooks);
  } catch (const std::exception& e) {
    QLOG_ERROR(detail::kLogTarget, "Connection failed: {}", text::log_text(e.what()));
  }
  error_code ignored;
  socket.close(ignored);
}

// A fresh strand on the io_context behind the acceptor's executor (which may itself be
// a strand: connections must not be serialised behind the acceptor's).
asio::any_io_executor connection_strand(const asio::any_io_executor& acceptor_executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* s = acceptor_executor.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  if (const auto* io = acceptor_executor.target<IoExecutor>()) return asio::make_strand(*io);
  if (const auto* s = acceptor_executor.target<asio::strand<asio::any_io_executor>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  return asio::make_strand(acceptor_executor);
}

bool is_listener_failure(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument || ec == asio::error::not_socket ||
         ec == asio::error::operation_not_supported;
}

bool is_connection_failure(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == boost::system::errc::protocol_error;
}

bool is_resource_shortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

asio::awaitable<std::expected<void, error::IoError>> serve(tcp::acceptor acceptor, Handler handler,
                                                           ServeOptions options) {
  const auto shared = std::make_shared<const Handler>(std::move(handler));
  const auto open = std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  std::size_t next_worker = 0;
  Drain::Watch drain_watch;
  if (options.drain) {
    drain_watch = Drain::watch(options.drain, Drain::Kind::Listener, co_await asio::this_coro::executor,
                               [&acceptor](Drain::Phase phase) {
                                 if (phase != Drain::Phase::Begin) return;
                                 error_code ignored;
                                 acceptor.close(ignored);
                               });
  }
  for (;;) {
    if (options.drain && options.drain->draining()) {
      // The notice to close may still be on its way.
      error_code ignored;
      acceptor.close(ignored);
      co_return std::expected<void, error::IoError>();
    }
    auto strand = options.connection_executors.empty()
                      ? connection_strand(acceptor.get_executor())
                      : connection_strand(options.connection_executors[next_worker++ %
                                                                       options.connection_executors.size()]);
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
    if (!ec) {
      if (options.drain && options.drain->draining()) {
        error_code ignored;
        socket.close(ignored);
        continue;
      }
      if (open->load(std::memory_order_relaxed) >= options.max_connections) {
        // Accepted and closed at once, so the backlog does not fill with connections
        // that wait for a slot, and descriptors stay free for the upstream.
        error_code ignored;
        socket.close(ignored);
        const auto now = std::chrono::steady_clock::now();
        if (!last_warning || now - *last_warning >= std::chrono::seconds(1)) {
          last_warning = now;
          QLOG_WARN(detail::kLogTarget,
                    "Connection limit reached ({} open): new connections are closed", options.max_connections);
        }
        continue;
      }
      if (options.tcp_no_delay) {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
      }
      // The kernel wakes a writer only once a third of a full send buffer (up to 4 MiB)
      // is free again: a slow reader of a large answer then showed no progress for
      // longer than the write limit while it read steadily, and was cut. Bounding the
      // bytes queued but not yet sent makes each write complete as the reader drains.
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kNotSentLowat,
                   sizeof kNotSentLowat);
      open->fetch_add(1, std::memory_order_relaxed);
      asio::co_spawn(strand, run_connection(std::move(socket), shared, options, OpenSlot(open)),
                     asio::detached);
      continue;
    }
    if (is_listener_failure(ec)) {
      if (options.drain && options.drain->draining()) co_return std::expected<void, error::IoError>();
      co_return std::unexpected(error::IoError::from_code(ec));
    }
    if (is_connection_failure(ec)) {
      QLOG_DEBUG(detail::kLogTarget, "Accepted connection failed: {}", ec.message());
      continue;
    }
    QLOG_ERROR(detail::kLogTarget, "Failed to accept a connection: {}", ec.message());
    if (is_resource_shortage(ec)) {
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptBackoff);
      co_await pause.async_wait(use_tuple);
    }
  }
}

void run_worker(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      QLOG_ERROR(detail::kLogTarget, "Worker caught an escaped exception: {}",
                 text::log_text(e.what()));
    } catch (...) {
      QLOG_ERROR(detail::kLogTarget, "Worker caught an escaped exception of unknown type");
    }
  }
}

}  // namespace quellmir::http
