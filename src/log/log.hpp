#pragma once
// The process-wide log facility: a level filter per target, a console line writer
// and an optional daily file written by one background thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace quellmir::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// Upper-case name of a level ("INFO").
std::string_view level_name(Level level);

/// Which events pass: comma-separated directives, each a level for every target or
/// `target=level` for a target and its sub-targets (`quellmir=debug`).
class Filter {
 public:
  /// Parses a filter text; nullopt when any directive is not understood.
  static std::optional<Filter> parse(std::string_view text);
  /// The filter text, or "info" when it cannot be parsed.
  static Filter parse_or_info(std::string_view text);

  bool allows(Level level, std::string_view target) const noexcept;
  /// The most verbose level any directive lets through.
  Level max_level() const noexcept { return max_; }

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;  // most specific (longest target) first
  Level default_ = Level::Error;
  Level max_ = Level::Error;
};

/// How a line is laid out: `pretty` (timestamp, level, thread, target, message) or `json`
/// (one object per line).
enum class Format : std::uint8_t { Pretty, Json };

/// "pretty" or "json"; nullopt for any other text.
std::optional<Format> parse_format(std::string_view text);

struct Options {
  std::string filter = "info";
  Format format = Format::Pretty;
  /// Lines written while the thread serves a request carry the request's id.
  bool include_request_id = true;
  /// Base name of the daily log file (written as `<file>.YYYY-MM-DD`, UTC), if any.
  std::optional<std::string> file;
  /// Escape sequences for colour on both outputs.
  bool color = true;
};

/// Colour is on unless NO_COLOR is set to a non-empty value that is valid UTF-8.
bool color_from_environment();

/// Installs the process-wide output. Fails with the reason when the log file cannot
/// be opened or its writer thread cannot start; the previous output then stays.
std::expected<void, std::string> install(const Options& options);

/// Stops the file writer after it has written every queued line.
void shutdown();

/// Whether an event of this level and target would be written. Cheap: callers test
/// it before formatting anything.
bool enabled(Level level, std::string_view target) noexcept;

/// Writes one event that passed `enabled`.
void write(Level level, std::string_view target, std::string_view message);

namespace detail {

/// The calling thread's buffer for the message being formatted. Reused: once the thread
/// has formatted a message as long, formatting one costs no allocation.
fmt::memory_buffer& message_buffer() noexcept;

/// Formats with a format string compiled at build time into the thread's buffer and
/// writes the event. Arguments are evaluated before the buffer is taken, so a call in
/// them that logs does not disturb it.
template <typename Format, typename... Args>
void write_formatted(Level level, std::string_view target, const Format& format, const Args&... args) {
  fmt::memory_buffer& buffer = message_buffer();
  buffer.clear();
  fmt::format_to(fmt::appender(buffer), format, args...);
  write(level, target, std::string_view(buffer.data(), buffer.size()));
}

}  // namespace detail

/// A fresh request id: 64 random bits, never 0.
std::uint64_t new_request_id() noexcept;

/// The 16 lower-case hexadecimal digits of a request id.
std::array<char, 16> request_id_text(std::uint64_t id) noexcept;

/// The id of the request the calling thread is serving; 0 for none.
std::uint64_t current_request_id() noexcept;

/// Makes `id` the calling thread's current request id until destruction, which puts the
/// previous one back. Lives only across synchronous code, never across a co_await.
class RequestScope {
 public:
  explicit RequestScope(std::uint64_t id) noexcept;
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::uint64_t previous_;
};

/// Renders one line without its line feed, as the console writes it; a request id other
/// than 0 is appended as ` request_id=<hex>`.
std::string render_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message, bool color,
                        std::optional<unsigned> thread_id, std::uint64_t request_id = 0);

/// Renders one line as a JSON object without its line feed: `timestamp`, `level`,
/// `target`, `thread` (when given), `message`, and `request_id` when not 0. Control
/// characters are escaped, and a byte that is not part of valid UTF-8 is written as the
/// text `\xNN`.
std::string render_json_line(std::chrono::system_clock::time_point when, Level level,
                             std::string_view target, std::string_view message,
                             std::optional<unsigned> thread_id, std::uint64_t request_id = 0);

/// Captured event, for tests.
struct Record {
  Level level;
  std::string target;
  std::string message;
  /// The request the line was written for; 0 for none.
  std::uint64_t request_id = 0;
};

/// While alive, events that pass `filter` are recorded here (and nowhere else);
/// the previous output comes back on destruction. For tests.
class Capture {
 public:
  explicit Capture(std::string_view filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  /// Messages of the records with this target, in order.
  std::vector<std::string> messages(std::string_view target = {}) const;
  /// Waits until some message contains `needle`, at most `timeout`.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  State* state_;
  const void* previous_;
};

}  // namespace quellmir::log

// The format is a string literal, parsed and checked when the call site is compiled.
#define QLOG(level, target, format, ...)                                                  \
  do {                                                                                    \
    if (::quellmir::log::enabled((level), (target)))                                      \
      ::quellmir::log::detail::write_formatted((level), (target),                         \
                                               FMT_COMPILE(format) __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)

#define QLOG_ERROR(target, ...) QLOG(::quellmir::log::Level::Error, target, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG(::quellmir::log::Level::Warn, target, __VA_ARGS__)
#define QLOG_INFO(target, ...) QLOG(::quellmir::log::Level::Info, target, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG(::quellmir::log::Level::Debug, target, __VA_ARGS__)
#define QLOG_TRACE(target, ...) QLOG(::quellmir::log::Level::Trace, target, __VA_ARGS__)
