#pragma once
// The process-wide log facility: a level filter per target, a console line writer
// and an optional daily file written by one background thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct Options {
  std::string filter = "info";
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

/// Renders one line without its line feed, as the console writes it.
std::string render_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message, bool color,
                        std::optional<unsigned> thread_id);

/// Captured event, for tests.
struct Record {
  Level level;
  std::string target;
  std::string message;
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

#define QLOG(level, target, ...)                                                   \
  do {                                                                             \
    if (::quellmir::log::enabled((level), (target)))                               \
      ::quellmir::log::write((level), (target), ::fmt::format(__VA_ARGS__));       \
  } while (false)

#define QLOG_ERROR(target, ...) QLOG(::quellmir::log::Level::Error, target, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG(::quellmir::log::Level::Warn, target, __VA_ARGS__)
#define QLOG_INFO(target, ...) QLOG(::quellmir::log::Level::Info, target, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG(::quellmir::log::Level::Debug, target, __VA_ARGS__)
#define QLOG_TRACE(target, ...) QLOG(::quellmir::log::Level::Trace, target, __VA_ARGS__)
