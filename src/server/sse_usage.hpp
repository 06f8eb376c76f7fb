#pragma once
// Token usage read out of a server-sent event stream as it passes, chunk by chunk,
// without I/O. Only "data: " lines whose JSON carries both usage counts are reported.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quellmir::server {

/// Longest unterminated line the scanner keeps waiting for; a longer rest is dropped.
inline constexpr std::size_t kMaxPartialLine = 65536;

struct StreamUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  bool operator==(const StreamUsage&) const = default;
};

/// The usage one event line reports: the payload after "data: " (one trailing CR
/// already removed from `line`) read as JSON, counted only when both counts are
/// non-negative integers and not both zero.
std::optional<StreamUsage> line_usage(std::string_view line);

/// Reads the usage of one event line, as `line_usage` does for chat-completion chunks.
using LineUsageReader = std::optional<StreamUsage> (*)(std::string_view line);

/// Splits a byte stream into lines (LF, with one CR before it dropped) and reports
/// each line's usage as `read_line` finds it. Holds at most the current unterminated
/// line, and drops that when it grows past `max_partial` bytes.
class SseUsageScanner {
 public:
  explicit SseUsageScanner(std::size_t max_partial = kMaxPartialLine, LineUsageReader read_line = &line_usage)
      : max_partial_(max_partial), read_line_(read_line) {}

  /// Scans `chunk`, calling `on_usage(StreamUsage)` once per line that reports usage.
  template <class F>
  void feed(std::string_view chunk, F&& on_usage) {
    feed_impl(chunk, &call<std::remove_reference_t<F>>,
              const_cast<void*>(static_cast<const void*>(std::addressof(on_usage))));
  }

  /// Bytes of the unterminated line held for the next chunk.
  std::size_t buffered() const noexcept { return partial_.size(); }
  /// Lines dropped unread so far for outgrowing the bound.
  std::uint64_t dropped_lines() const noexcept { return dropped_; }

 private:
  using Sink = void (*)(void*, StreamUsage);
  template <class F>
  static void call(void* f, StreamUsage usage) {
    (*static_cast<F*>(f))(usage);  // F keeps the caller's constness
  }

  void feed_impl(std::string_view chunk, Sink sink, void* context);

  std::size_t max_partial_;
  LineUsageReader read_line_;
  std::string partial_;
  std::uint64_t dropped_ = 0;
};

/// Takes out of a stream the events that carry only usage (a "data:" line whose JSON has
/// an empty `choices` list and a `usage`), with the blank line that ends each, for a
/// client that did not ask for them. Every other byte passes unchanged and in order;
/// complete lines pass at once, an unterminated one is held until its end, unless it
/// grows past `max_partial` bytes, when it is passed on unread.
class UsageEventFilter {
 public:
  explicit UsageEventFilter(std::size_t max_partial = kMaxPartialLine)
      : max_partial_(max_partial) {}

  /// The bytes of `chunk` to pass on (possibly none).
  std::string filter(std::string chunk);

  /// What is still held when the stream ends.
  std::string finish() { return std::exchange(held_, std::string()); }

 private:
  void line(std::string_view line_with_lf, std::string& out);

  std::size_t max_partial_;
  std::string held_;
  // The current line outgrew the bound: its bytes pass until its end.
  bool passing_ = false;
  // An event line was taken out: the blank line that ends its event goes too.
  bool drop_blank_ = false;
};

/// Whether a "data:" line's payload is a chunk with no choices that carries usage.
bool is_usage_only_event(std::string_view line);

}  // namespace quellmir::server
