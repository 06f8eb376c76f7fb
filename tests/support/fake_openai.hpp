#pragma once
// An OpenAI-compatible chat-completion server for tests and benchmarks: plain
// HTTP/1.1 on 127.0.0.1 with a port of its own, served by its own thread. Each
// request takes the next scripted reply (or the default one) and is recorded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quellmir::testing_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// One request as the server read it.
struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;  // names as sent
  std::string body;

  /// First value of a header, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

/// What the server does with one request.
struct Reply {
  enum class Kind : std::uint8_t {
    Whole,         // head, then `body` with a content-length
    Stream,        // head, then `chunks` with chunked transfer coding
    CloseMidBody,  // head announcing `declared_length` bytes, `body`, then the socket is closed
    Hang,          // reads on, never answers, until the peer or the server goes away
  };
  struct Chunk {
    std::string data;
    std::chrono::milliseconds delay{0};  // waited before the chunk is written
  };

  Kind kind = Kind::Whole;
  unsigned status = 200;
  std::string content_type = "application/json";  // left out when empty
  Headers headers;                                // extra answer headers
  std::string body;
  std::size_t declared_length = 0;
  std::vector<Chunk> chunks;
  std::chrono::milliseconds head_delay{0};  // waited before the head is written
  bool held = false;                        // after head_delay, waits for open_gate()

  /// Any status and body with content type application/json.
  static Reply json(std::string body, unsigned status = 200);
  /// Any status and body with the given content type.
  static Reply text(unsigned status, std::string body, std::string content_type = "text/plain");
  /// A chat completion whose first choice says `content`, with usage.
  static Reply completion(std::string_view content, unsigned prompt_tokens = 10, unsigned completion_tokens = 5,
                          std::string_view model = "test-model");
  /// A completed Responses-API answer saying `text`, with usage.
  static Reply response(std::string_view text, unsigned input_tokens = 12, unsigned output_tokens = 7,
                        std::string_view model = "test-model");
  /// A streamed Responses-API answer: one event per chunk ("event: {type}" and its data
  /// line), `response.created`, one text delta per entry of `deltas`, and
  /// `response.completed` carrying the usage.
  static Reply response_stream(const std::vector<std::string>& deltas, unsigned input_tokens = 12,
                               unsigned output_tokens = 7, std::string_view model = "test-model");
  /// An embeddings answer with one short vector per input and usage.prompt_tokens.
  static Reply embeddings(std::size_t inputs, unsigned prompt_tokens = 9, std::string_view model = "test-embed");
  /// Server-sent events: each payload becomes one chunk "data: {payload}\n\n", the
  /// first `delay` after the head and each later one `delay` after the previous.
  static Reply sse(const std::vector<std::string>& payloads, std::chrono::milliseconds delay = {});
  /// Raw chunks with chunked transfer coding.
  static Reply stream(std::vector<Chunk> chunks, std::string content_type = "text/event-stream");
  /// Announces `declared_length` bytes, sends `partial`, then closes the connection.
  static Reply close_mid_body(std::string partial, std::size_t declared_length);
  /// Never answers.
  static Reply hang();

  Reply&& with_header(std::string name, std::string value) &&;
  Reply&& with_head_delay(std::chrono::milliseconds delay) &&;
  /// Answers only once the server's gate is open (FakeOpenAi::open_gate).
  Reply&& held_at_gate() &&;
};

/// JSON of a chat completion (id, object, created, model, choices, usage).
std::string completion_json(std::string_view content, unsigned prompt_tokens, unsigned completion_tokens,
                            std::string_view model);

/// JSON of a completed Responses-API response (id, object, status, model, output, usage).
std::string response_json(std::string_view text, unsigned input_tokens, unsigned output_tokens,
                          std::string_view model);

/// The chunks of `Reply::response_stream`.
std::vector<Reply::Chunk> response_events(const std::vector<std::string>& deltas, unsigned input_tokens,
                                          unsigned output_tokens, std::string_view model);

class FakeOpenAi {
 public:
  /// Listens on 127.0.0.1 with a free port; answers every request with `default_reply`
  /// (a short completion when not given) unless replies are queued.
  FakeOpenAi();
  explicit FakeOpenAi(Reply default_reply);
  /// Binds 127.0.0.1:`port` (0 for a free one).
  FakeOpenAi(Reply default_reply, std::uint16_t port);
  /// Stops serving: closes every connection, including hanging ones, and joins the thread.
  ~FakeOpenAi();
  FakeOpenAi(const FakeOpenAi&) = delete;
  FakeOpenAi& operator=(const FakeOpenAi&) = delete;

  std::uint16_t port() const noexcept;
  /// "http://127.0.0.1:{port}{path}".
  std::string url(std::string_view path = "/v1/chat/completions") const;

  /// Queues a reply for the next request that has none; queued replies go first.
  void push(Reply reply);
  void set_default(Reply reply);
  /// With false, requests are recorded without their bodies (a load test's memory).
  void keep_bodies(bool keep);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  /// Waits until at least `n` requests have been read, at most `timeout`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  /// Lets every reply held at the gate go, now and from now on.
  void open_gate();
  /// The most requests that were being answered at the same time.
  std::size_t max_concurrent() const;

  /// Connections accepted so far.
  std::size_t connections() const;
  /// Connections that ended because the peer closed or reset them.
  std::size_t peer_closed() const;
  /// Waits until at least `n` connections were closed by the peer, at most `timeout`.
  bool wait_for_peer_closed(std::size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quellmir::testing_support
