/*
 * Plays a scripted chat-completion server on a loopback port and records what it was asked. The
 * Reply factories build answers as plain data; a test queues them, and each request takes the next
 * one or, with none queued, the default. One background thread runs the accept loop and a serve
 * coroutine per connection, which records the request, writes the reply and reads on if the
 * connection is kept. Queue, records and counters are shared with the test's thread under one
 * mutex, while the gate belongs to the server's thread and is reached by posting to it.
 */
#include "support/fake_openai.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "text/format.hpp"

namespace quellmir::testing_support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The casts matter because tolower is undefined for negative values, which a plain char above
  // 127 can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Ignores case and returns a copy of the first match, so later fields of the same name have to be
// read from headers.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// Leaves content_type at the default of Reply, unlike text(), which sets it.
Reply Reply::json(std::string body, unsigned status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Model and content pass through append_json_string, so quotes or line breaks in them keep the
// JSON valid. Doubled braces appear just in the piece that goes through fmt. The total is derived:
// 12 prompt and 4 completion tokens give 16.
std::string completion_json(std::string_view content, unsigned prompt_tokens, unsigned completion_tokens,
                            std::string_view model) {
  std::string out = R"({"id":"chatcmpl-fake","object":"chat.completion","created":1700000000,"model":)";
  text::append_json_string(out, model);
  out += R"(,"choices":[{"index":0,"message":{"role":"assistant","content":)";
  text::append_json_string(out, content);
  out += fmt::format(R"(}},"finish_reason":"stop"}}],"usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
                     prompt_tokens, completion_tokens, prompt_tokens + completion_tokens);
  return out;
}

Reply Reply::completion(std::string_view content, unsigned prompt_tokens, unsigned completion_tokens,
                        std::string_view model) {
  return json(completion_json(content, prompt_tokens, completion_tokens, model));
}

std::string response_json(std::string_view text, unsigned input_tokens, unsigned output_tokens,
                          std::string_view model) {
  std::string out = R"({"id":"resp_fake","object":"response","created_at":1700000000,"status":"completed","model":)";
  text::append_json_string(out, model);
  out += R"(,"output":[{"type":"message","id":"msg_fake","status":"completed","role":"assistant","content":[{"type":"output_text","annotations":[],"text":)";
  text::append_json_string(out, text);
  out += fmt::format(R"(}}]}}],"usage":{{"input_tokens":{},"output_tokens":{},"total_tokens":{}}}}})", input_tokens,
                     output_tokens, input_tokens + output_tokens);
  return out;
}

Reply Reply::response(std::string_view text, unsigned input_tokens, unsigned output_tokens, std::string_view model) {
  return json(response_json(text, input_tokens, output_tokens, model));
}

// Builds the whole event sequence up front, numbered without gaps: two deltas give created 0,
// deltas 1 and 2, completed 3. The completed event repeats the joined deltas as its full text, so
// a reader can check what it collected against it.
std::vector<Reply::Chunk> response_events(const std::vector<std::string>& deltas, unsigned input_tokens,
                                          unsigned output_tokens, std::string_view model) {
  std::vector<Reply::Chunk> chunks;
  const auto event = [&](std::string_view type, const std::string& data) {
    // The empty second member is a zero delay, so the events follow each other without a pause.
    chunks.push_back({fmt::format("event: {}\ndata: {}\n\n", type, data), {}});
  };
  std::string model_json;
  text::append_json_string(model_json, model);
  event("response.created",
        fmt::format(R"({{"type":"response.created","sequence_number":0,"response":{{"id":"resp_fake","object":"response","status":"in_progress","model":{},"output":[],"usage":null}}}})",
                    model_json));
  std::string all;
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    std::string delta_json;
    text::append_json_string(delta_json, deltas[i]);
    all += deltas[i];
    event("response.output_text.delta",
          fmt::format(R"({{"type":"response.output_text.delta","sequence_number":{},"item_id":"msg_fake","output_index":0,"content_index":0,"delta":{}}})",
                      i + 1, delta_json));
  }
  event("response.completed", fmt::format(R"({{"type":"response.completed","sequence_number":{},"response":{}}})",
                                          deltas.size() + 1, response_json(all, input_tokens, output_tokens, model)));
  return chunks;
}

Reply Reply::response_stream(const std::vector<std::string>& deltas, unsigned input_tokens, unsigned output_tokens,
                             std::string_view model) {
  return stream(response_events(deltas, input_tokens, output_tokens, model));
}

// One vector per input, told apart by its last component, which is a quarter of the index: index 2
// gets 0.5. Zero inputs give an empty data array.
Reply Reply::embeddings(std::size_t inputs, unsigned prompt_tokens, std::string_view model) {
  std::string out = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < inputs; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(R"({{"object":"embedding","index":{},"embedding":[0.0125,-0.5,{}]}})", i, 0.25 * static_cast<double>(i));
  }
  out += R"(],"model":)";
  text::append_json_string(out, model);
  out += fmt::format(R"(,"usage":{{"prompt_tokens":{},"total_tokens":{}}}}})", prompt_tokens, prompt_tokens);
  return json(std::move(out));
}

// The delay applies before every event, the first included. No end marker is added, so a test that
// wants [DONE] passes it as the last payload.
Reply Reply::sse(const std::vector<std::string>& payloads, std::chrono::milliseconds delay) {
  std::vector<Chunk> chunks;
  chunks.reserve(payloads.size());
  for (const auto& p : payloads) chunks.push_back(Chunk{"data: " + p + "\n\n", delay});
  return stream(std::move(chunks));
}

Reply Reply::stream(std::vector<Chunk> chunks, std::string content_type) {
  Reply r;
  r.kind = Kind::Stream;
  r.content_type = std::move(content_type);
  r.chunks = std::move(chunks);
  return r;
}

// The peer sees a truncated body when declared_length exceeds the size of partial: 5 bytes sent
// with 100 declared leave it 95 short when serve() closes the connection.
Reply Reply::close_mid_body(std::string partial, std::size_t declared_length) {
  Reply r;
  r.kind = Kind::CloseMidBody;
  r.body = std::move(partial);
  r.declared_length = declared_length;
  return r;
}

Reply Reply::hang() {
  Reply r;
  r.kind = Kind::Hang;
  return r;
}

// Callable on temporaries, for chaining after a factory. It returns a reference to that same
// temporary, so the result must be used or moved into a Reply within the same full expression.
Reply&& Reply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

Reply&& Reply::with_head_delay(std::chrono::milliseconds delay) && {
  head_delay = delay;
  return std::move(*this);
}

Reply&& Reply::held_at_gate() && {
  held = true;
  return std::move(*this);
}

// Members are destroyed in reverse order, so the context and its suspended coroutines go while the
// mutex, the records and the gate list they refer to still exist.
struct FakeOpenAi::Impl {
  // State shared with the test thread.
  mutable std::mutex mu;
  // Shared by both wait functions; each checks its own count, so a wake-up meant for the other
  // does no harm.
  mutable std::condition_variable cv;
  std::deque<Reply> queue;
  Reply default_reply;
  std::vector<RecordedRequest> recorded;
  bool keep_bodies = true;
  std::size_t accepted = 0;
  std::size_t closed_by_peer = 0;
  // Replies being worked on now, with delays and time at the gate included; most_answering is the
  // highest value reached.
  std::size_t answering = 0;
  std::size_t most_answering = 0;

  // Only touched on the server's thread.
  bool gate_open = false;
  // Points at timers living in the frames of suspended wait_at_gate() calls, which add and remove
  // their own entry.
  std::vector<asio::steady_timer*> at_gate;

  // Declared after the state: destroying the context destroys suspended connections.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  // Records the request and picks its reply under one lock, so the order of the records is also
  // the order in which queued replies are handed out.
  Reply take(RecordedRequest request) {
    std::lock_guard lock(mu);
    // Swapping with an empty string frees the memory, which clear() need not do; long runs with
    // large bodies depend on that.
    if (!keep_bodies) std::string().swap(request.body);
    recorded.push_back(std::move(request));
    cv.notify_all();
    // The default is copied because it serves again, whereas a queued reply is moved out and used
    // once.
    if (queue.empty()) return default_reply;
    Reply r = std::move(queue.front());
    queue.pop_front();
    return r;
  }

  void note_answering(int step) {
    std::lock_guard lock(mu);
    answering = step > 0 ? answering + 1 : answering - 1;
    most_answering = std::max(most_answering, answering);
  }

  void note_peer_closed() {
    std::lock_guard lock(mu);
    ++closed_by_peer;
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      {
        // The block ends the lock before the loop suspends again; a mutex held across a suspension
        // would block the test's thread.
        std::lock_guard lock(mu);
        ++accepted;
      }
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  /// Waits `d`; false as soon as the peer closes the connection meanwhile.
  static asio::awaitable<bool> pause(tcp::socket& sock, std::chrono::milliseconds d) {
    using namespace asio::experimental::awaitable_operators;
    // Without a delay nothing is checked, and a departed peer shows up in the write that follows.
    if (d.count() <= 0) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    for (;;) {
      // The first wait to finish cancels the other. The timer keeps its expiry when its wait is
      // cancelled, so waiting on it again still ends at the original deadline.
      auto which = co_await (timer.async_wait(kTuple) || sock.async_wait(tcp::socket::wait_read, kTuple));
      if (which.index() == 0) co_return !std::get<0>(std::get<0>(which));
      // Readable while we owe an answer: the peer either left or sent early bytes.
      char probe;
      // Peeking leaves the byte for the next request's read, and MSG_DONTWAIT keeps the call from
      // blocking the thread that serves all connections.
      ssize_t got = ::recv(sock.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      // Zero means the peer has closed its sending side, and an error other than "would block"
      // means the connection is broken. On "would block" the loop simply waits again.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) co_return false;
      if (got > 0) {
        // Unread bytes keep the socket readable, so racing it again would spin; the rest of the
        // delay is waited out on the timer alone.
        auto [ec] = co_await timer.async_wait(kTuple);
        co_return !ec;
      }
    }
  }

  static asio::awaitable<bool> write(tcp::socket& sock, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes), kTuple);
    co_return !ec;
  }

  /// Waits until the gate opens; false as soon as the peer closes the connection meanwhile.
  asio::awaitable<bool> wait_at_gate(tcp::socket& sock) {
    using namespace asio::experimental::awaitable_operators;
    // With the latest possible expiry the timer serves as a signal: it's cancelling the timer that
    // wakes the coroutine, not time passing.
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    at_gate.push_back(&timer);
    bool open = false;
    // Tested before the first wait, so a request that arrives after the gate has opened passes
    // straight through. Nothing closes the gate again.
    while (!gate_open) {
      auto which = co_await (timer.async_wait(kTuple) || sock.async_wait(tcp::socket::wait_read, kTuple));
      if (which.index() == 0) continue;  // cancelled by open_gate
      char probe;
      ssize_t got = ::recv(sock.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (got > 0) {
        // Early bytes of a next request: only the gate matters now.
        auto [ec] = co_await timer.async_wait(kTuple);
        (void)ec;
      }
    }
    open = gate_open;
    // The timer dies with this frame, so its pointer has to leave the list first, or open_gate()
    // would cancel a dead object.
    std::erase(at_gate, &timer);
    co_return open;
  }

  /// Writes the reply; false when the peer went away meanwhile.
  asio::awaitable<bool> answer(tcp::socket& sock, const Reply& r) {
    // The delay runs before the gate, and both come before the check for Hang, so a hanging reply
    // can be delayed or held as well.
    if (!co_await pause(sock, r.head_delay)) co_return false;
    if (r.held && !co_await wait_at_gate(sock)) co_return false;
    // Counts as answered though nothing was written; serve() then keeps the connection silent.
    if (r.kind == Reply::Kind::Hang) co_return true;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status,
                                   std::string_view(bhttp::obsolete_reason(bhttp::int_to_status(r.status))));
    if (!r.content_type.empty()) head += fmt::format("Content-Type: {}\r\n", r.content_type);
    for (const auto& [n, v] : r.headers) head += fmt::format("{}: {}\r\n", n, v);
    switch (r.kind) {
      case Reply::Kind::Whole:
        head += fmt::format("Content-Length: {}\r\n\r\n", r.body.size());
        head += r.body;
        co_return co_await write(sock, head);
      case Reply::Kind::CloseMidBody:
        // Announces the scripted length, whatever the body's real size.
        head += fmt::format("Content-Length: {}\r\n\r\n", r.declared_length);
        head += r.body;
        co_return co_await write(sock, head);
      case Reply::Kind::Stream:
        head += "Transfer-Encoding: chunked\r\n\r\n";
        // The head goes out before the first chunk's delay, so the peer sees the status while the
        // body is still pending.
        if (!co_await write(sock, head)) co_return false;
        for (const auto& c : r.chunks) {
          if (!co_await pause(sock, c.delay)) co_return false;
          // Skipped after its delay has run, so an empty chunk works as a pure pause.
          if (c.data.empty()) continue;  // a zero-size chunk would end the body
          std::string framed = fmt::format("{:x}\r\n", c.data.size());
          framed += c.data;
          framed += "\r\n";
          if (!co_await write(sock, framed)) co_return false;
        }
        co_return co_await write(sock, "0\r\n\r\n");
      case Reply::Kind::Hang: break;
    }
    co_return true;
  }

  // Handles the requests of one connection in turn. peer_closed() grows by at most one per
  // connection: on a failed read, an unfinished answer or the end of a hang. Connections that this
  // side ends on purpose don't add to it.
  asio::awaitable<void> serve(tcp::socket sock) {
    // Kept across requests, since a read can take in bytes of the next one; the parser is new each
    // time because it holds a single message.
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // 256 MiB, set before the read because the parser enforces the limit while the body arrives.
      parser.body_limit(256u << 20);
      auto [ec, n] = co_await bhttp::async_read(sock, buf, parser, kTuple);
      // Also taken when the peer closes an idle connection between two requests, so an ordinary
      // disconnect is counted too.
      if (ec) {
        note_peer_closed();
        co_return;
      }
      auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // Repeated fields stay separate entries in the order received.
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = std::move(req.body());
      bool keep_alive = req.keep_alive();
      Reply reply = take(std::move(rec));

      note_answering(+1);
      const bool answered = co_await answer(sock, reply);
      note_answering(-1);
      if (!answered) {
        note_peer_closed();
        co_return;
      }
      // The head and the partial body are already written, so closing here is what cuts the body
      // short.
      if (reply.kind == Reply::Kind::CloseMidBody) {
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
        co_return;
      }
      if (reply.kind == Reply::Kind::Hang) {
        // Stay silent; only the peer leaving (or the server stopping) ends this.
        char scratch[4096];
        for (;;) {
          // Reads and discards, because a pending read is how the peer's departure becomes
          // visible.
          auto [rec_ec, got] = co_await sock.async_read_some(asio::buffer(scratch), kTuple);
          if (rec_ec) break;
        }
        note_peer_closed();
        co_return;
      }
      if (!keep_alive) {
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }
};

FakeOpenAi::FakeOpenAi() : FakeOpenAi(Reply::completion("Hello from the fake model.")) {}

FakeOpenAi::FakeOpenAi(Reply default_reply) : FakeOpenAi(std::move(default_reply), 0) {}

// Port 0 lets the system choose a free one, which local_endpoint() reports after the bind. The
// listening socket exists before the constructor returns, so a client can connect at once, even if
// the thread hasn't begun to run.
FakeOpenAi::FakeOpenAi(Reply default_reply, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  // Needs no lock, as the server's thread doesn't exist yet.
  impl_->default_reply = std::move(default_reply);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  // Has to come between open and bind. It lets a fixed port be bound again while old connections
  // on it linger in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeOpenAi::~FakeOpenAi() {
  // Stopping makes run() return without finishing the open connections; the join must come before
  // Impl is destroyed, because the thread holds a bare pointer to it.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeOpenAi::port() const noexcept { return impl_->port; }

std::string FakeOpenAi::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->port, path);
}

void FakeOpenAi::push(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

// Affects requests taken from now on with nothing queued; a reply already being written is a
// separate copy.
void FakeOpenAi::set_default(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->default_reply = std::move(reply);
}

// Applies to later requests; bodies recorded earlier stay.
void FakeOpenAi::keep_bodies(bool keep) {
  std::lock_guard lock(impl_->mu);
  impl_->keep_bodies = keep;
}

// Copies all records, bodies included, so the caller's list doesn't change as more requests
// arrive.
std::vector<RecordedRequest> FakeOpenAi::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::size_t FakeOpenAi::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded.size();
}

// Counts from construction, not from this call, so it returns at once if n requests are already
// in. False means the timeout passed first. A request counts once it is recorded, which is before
// its answer starts.
bool FakeOpenAi::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

void FakeOpenAi::open_gate() {
  // Posted because the flag and the list are used without a lock on the server's thread. The call
  // therefore returns before the gate is necessarily open.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->gate_open = true;
    // cancel() queues the waiting coroutines instead of resuming them here, so none of them erases
    // its entry while this loop walks the list.
    for (auto* timer : impl->at_gate) timer->cancel();
  });
}

std::size_t FakeOpenAi::max_concurrent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->most_answering;
}

// Connections accepted so far, including those that have since ended.
std::size_t FakeOpenAi::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t FakeOpenAi::peer_closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed_by_peer;
}

// Like wait_for_requests(), this compares a running total: to await one more departure, pass the
// earlier peer_closed() value plus one.
bool FakeOpenAi::wait_for_peer_closed(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed_by_peer >= n; });
}

}  // namespace quellmir::testing_support
