/*
 * Turns log events into text lines and delivers them to standard output, to a daily file or to an
 * in-memory capture. install() or a Capture publishes an Output through one atomic pointer;
 * enabled() asks its filter, and write() renders the event and hands it on. Console lines are
 * written by the calling thread, while file lines go through a queue to a FileWriter's background
 * thread. The current request id is kept per thread, set by RequestScope and read by write(). Call
 * shutdown() before exit so that queued file lines reach the disk.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "text/format.hpp"

namespace quellmir::log {

namespace {

// Counted in lines, not bytes. It bounds the backlog when the disk is slower than the callers, who
// are never made to wait for room.
constexpr std::size_t kFileQueueCapacity = 128000;

using Days = std::chrono::sys_days;

// Days are UTC days. Rounding down keeps the rest of the day non-negative, which append_timestamp
// relies on.
Days day_of(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t);
}

// Padding with zeros makes file names sort in date order.
std::string date_text(Days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Only the input is folded to lower case, so the names passed to eq must be lower case already:
// 'W' is 87, plus 32 gives 119, 'w'. An empty or unknown word gives nullopt.
std::optional<Level> parse_level(std::string_view s) {
  auto eq = [&](std::string_view name) {
    return s.size() == name.size() &&
           std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
           });
  };
  if (eq("trace")) return Level::Trace;
  if (eq("debug")) return Level::Debug;
  if (eq("info")) return Level::Info;
  if (eq("warn")) return Level::Warn;
  if (eq("error")) return Level::Error;
  if (eq("off")) return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Appends lines to `<base>.<date>`, one background thread, bounded queue; a line that
// finds the queue full is dropped.
class FileWriter {
 public:
  // The first file is opened before the thread starts, so a bad path is reported to the caller and
  // the thread finds file_ and day_ already set. On either failure the unique_ptr destroys the
  // writer, which closes whatever was opened.
  static std::expected<std::unique_ptr<FileWriter>, std::string> open(std::string base) {
    auto w = std::unique_ptr<FileWriter>(new FileWriter(std::move(base)));
    const Days today = day_of(std::chrono::system_clock::now());
    if (auto err = w->open_day(today); !err.empty()) {
      return std::unexpected("initializing rolling file appender failed: " + err);
    }
    try {
      w->thread_ = std::thread([p = w.get()] { p->run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("failed to start the non-blocking log writer thread: ") +
                             e.what());
    }
    return w;
  }

  ~FileWriter() { stop(); }

  // The day travels with the line, so a line queued just before midnight still goes to its own
  // day's file when it is written after it. Once stop() has begun, lines are dropped.
  void push(std::string line, Days day) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || queue_.size() >= kFileQueueCapacity) return;
      queue_.push_back(Item{std::move(line), day});
    }
    cv_.notify_one();
  }

  // Lines queued before the call are still written, because run() leaves only on an empty queue.
  // The file is closed after the join, when no other thread uses it. A repeated call does nothing,
  // so the destructor may follow shutdown().
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

 private:
  struct Item {
    std::string line;
    Days day;
  };

  explicit FileWriter(std::string base) : base_(std::move(base)) {}

  // An empty base gives a file named by the date alone, without a leading dot.
  std::filesystem::path path_for(Days day) const {
    const std::string date = date_text(day);
    return base_.empty() ? std::filesystem::path(date) : std::filesystem::path(base_ + "." + date);
  }

  // Returns an error text, empty on success.
  std::string open_day(Days day) {
    const auto path = path_for(day);
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    // Append mode keeps the lines an earlier run wrote on the same day.
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) {
      // Copied at once, since the calls that build the text may change errno.
      const int e = errno;
      return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
    }
    // The old file is given up only after the new one is open. On failure file_ and day_ stay as
    // they were, so the next line of the new day tries again.
    if (file_) std::fclose(file_);
    file_ = f;
    day_ = day;
    return {};
  }

  void run() {
    std::deque<Item> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Takes the whole backlog in one step and leaves the queue empty, so the disk work below
        // runs without the lock and push() is not held up by it. A full queue's worth of new lines
        // can gather meanwhile.
        batch.swap(queue_);
        // When stopping with lines left, the batch is not empty: it is written first, and the next
        // round ends the thread.
        if (batch.empty() && stopping_) return;
      }
      for (auto& item : batch) {
        // A failed re-open keeps writing to the previous day's file.
        if (item.day != day_) open_day(item.day);
        if (file_) std::fwrite(item.line.data(), 1, item.line.size(), file_);
      }
      // One flush per batch: lines show up in the file soon after they are queued, without a
      // system call for each under load.
      if (file_) std::fflush(file_);
      batch.clear();
    }
  }

  std::string base_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::thread thread_;
  // Not guarded by the mutex: file_ and day_ belong to open() until the thread starts, then to the
  // thread, and to stop() after the join.
  std::FILE* file_ = nullptr;
  Days day_{};
};

// Filled in completely before it is published and not changed afterwards, which is why readers
// need no lock. The file and capture pointers do not own what they point to.
struct Output {
  Filter filter;
  Format format = Format::Pretty;
  bool include_request_id = true;
  bool console = true;
  bool color = true;
  FileWriter* file = nullptr;
  Capture::State* capture = nullptr;
};

// Null until the first install: enabled() then says no and write() returns. The release store
// pairs with the acquire loads, so a reader that sees the pointer also sees the finished Output.
std::atomic<const Output*> g_output{nullptr};

// Outputs and writers live until exit so that a thread still holding an old output
// never sees freed memory.
std::mutex g_registry_mutex;
// The vector is allocated and not deleted, so static destruction at exit does not free it under a
// thread that still logs.
std::vector<std::unique_ptr<Output>>& outputs() {
  static auto* v = new std::vector<std::unique_ptr<Output>>();
  return *v;
}
std::vector<std::unique_ptr<FileWriter>>& writers() {
  static auto* v = new std::vector<std::unique_ptr<FileWriter>>();
  return *v;
}

// Held for a whole line, because one line may take several write calls and would otherwise mix
// with another thread's.
std::mutex g_console_mutex;

// Zero stands for no request, and such lines carry no id.
thread_local std::uint64_t t_request_id = 0;

std::uint64_t seed() noexcept {
  std::uint64_t s = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  s ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&s));
  try {
    std::random_device rd;
    // Two 32-bit draws fill the upper and the lower half. XOR adds them to the clock and address
    // bits already there.
    s ^= (static_cast<std::uint64_t>(rd()) << 32) | rd();
  } catch (const std::exception&) {
    // No entropy source: the clock and the stack address still tell threads apart.
  }
  return s;
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto day = day_of(when);
  const year_month_day ymd{day};
  // Microseconds since midnight. 3661000005 gives 3661 seconds, which prints as 01:01:01.000005.
  const auto micros = duration_cast<microseconds>(when - day).count();
  const auto secs = micros / 1000000;
  fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z"),
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60,
                 micros % 1000000);
}

// Length of the valid UTF-8 sequence at `s[i]` (a lead byte at or above 0x80); 0 when
// it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  // Bounds for the first byte after the lead; later ones take 0x80 to 0xbf. The raised lower
  // bounds for 0xe0 and 0xf0 refuse overlong forms, as does starting two-byte leads at 0xc2.
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // The sequence would run past the end of the text, as when a message was cut inside a character.
  if (i + need >= s.size()) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0;
  }
  // The lead byte counts too: E2 82 AC has need 2 and returns 3.
  return need + 1;
}

// A JSON string of any bytes: control characters (C0, DEL and C1) as \u escapes, a byte
// outside valid UTF-8 as the text \xNN, so the line is valid JSON and one line.
void append_json_value(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) {
        // Only this one byte is consumed, so a good character right behind a broken one is still
        // recognised.
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("\\\\x{:02x}"), c);
      } else if (c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("\\u{:04x}"), static_cast<unsigned char>(s[i + 1]));
        ++i;
      } else {
        out.append(s.data() + i, n);
        // The loop's own increment covers the last byte of the sequence.
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), FMT_COMPILE("\\u{:04x}"), c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_pretty(std::string& line, std::chrono::system_clock::time_point when, Level level,
                   std::string_view target, std::string_view message, bool color,
                   std::optional<unsigned> thread_id, std::uint64_t request_id) {
  std::string_view level_color;
  switch (level) {
    case Level::Error: level_color = "\x1b[31m"; break;
    case Level::Warn: level_color = "\x1b[33m"; break;
    case Level::Info: level_color = "\x1b[32m"; break;
    case Level::Debug: level_color = "\x1b[34m"; break;
    case Level::Trace: level_color = "\x1b[35m"; break;
    case Level::Off: break;
  }
  constexpr std::string_view dim = "\x1b[2m";
  constexpr std::string_view reset = "\x1b[0m";
  // The iterator refers to the string and not to a position in it, so formatted output and the
  // plain appends can alternate.
  auto out = std::back_inserter(line);
  if (color) line += dim;
  append_timestamp(line, when);
  if (color) line += reset;
  line += ' ';
  if (color) line += level_color;
  // Right-aligned to five characters, so INFO and WARN get a leading blank and the columns line up
  // with ERROR.
  fmt::format_to(out, FMT_COMPILE("{:>5}"), level_name(level));
  if (color) line += reset;
  line += ' ';
  if (thread_id) {
    if (color) line += dim;
    fmt::format_to(out, FMT_COMPILE("ThreadId({:02})"), *thread_id);
    if (color) line += reset;
    line += ' ';
  }
  if (color) line += dim;
  line += target;
  line += ':';
  if (color) line += reset;
  line += ' ';
  line += message;
  if (request_id != 0) {
    const auto id = request_id_text(request_id);
    line += " request_id=";
    line.append(id.data(), id.size());
  }
}

// Target and message may hold any bytes and go through append_json_value. The timestamp, level and
// id consist of plain ASCII without quotes and are appended as they are.
void append_json_line(std::string& line, std::chrono::system_clock::time_point when, Level level,
                      std::string_view target, std::string_view message,
                      std::optional<unsigned> thread_id, std::uint64_t request_id) {
  line += "{\"timestamp\":\"";
  append_timestamp(line, when);
  line += "\",\"level\":\"";
  line += level_name(level);
  line += "\",\"target\":";
  append_json_value(line, target);
  if (thread_id) fmt::format_to(std::back_inserter(line), FMT_COMPILE(",\"thread\":{}"), *thread_id);
  line += ",\"message\":";
  append_json_value(line, message);
  if (request_id != 0) {
    const auto id = request_id_text(request_id);
    line += ",\"request_id\":\"";
    line.append(id.data(), id.size());
    line += '"';
  }
  line += '}';
}

// Numbers are given out from 1 in the order in which threads first ask, and a thread keeps its
// own. Relaxed order is enough, since only uniqueness matters.
unsigned this_thread_number() {
  static std::atomic<unsigned> next{1};
  thread_local const unsigned id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

void write_console(std::string_view line) {
  std::lock_guard lock(g_console_mutex);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // The call may take just a part of the line; the loop goes on with the rest, and a signal that
    // interrupts it only repeats the call.
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost for the console; serving goes on
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool is_control_byte(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// One event is one line: a control byte that reached a message (a value from outside
// that its call site did not pass through text::log_text) is escaped here.
std::string_view one_line(std::string_view message, std::string& storage) {
  // In the usual case the message itself comes back without a copy. Otherwise the result points
  // into storage, which must live as long as the view is used.
  if (std::none_of(message.begin(), message.end(), is_control_byte)) return message;
  storage.reserve(message.size() + 16);
  for (const char c : message) {
    if (!is_control_byte(c)) {
      storage += c;
    } else if (c == '\n') {
      storage += "\\n";
    } else if (c == '\r') {
      storage += "\\r";
    } else if (c == '\t') {
      storage += "\\t";
    } else {
      storage += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
    }
  }
  return storage;
}

// The output is owned by the registry before its pointer is published. Callers must not hold
// g_registry_mutex, which is not recursive.
const Output* install_output(std::unique_ptr<Output> out) {
  std::lock_guard lock(g_registry_mutex);
  const Output* raw = out.get();
  outputs().push_back(std::move(out));
  g_output.store(raw, std::memory_order_release);
  return raw;
}

}  // namespace

// Shared by a Capture and the Output it installed: write() adds records under the mutex and then
// wakes wait_for().
struct Capture::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<Record> records;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// Splits at commas into bare levels, which set the default, and target=level pairs.
// "info,quellmir::llm=debug" gives the default Info, one directive and max_ Debug. Empty parts are
// skipped, the last bare level wins, and one bad part rejects the whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  bool has_default = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      any = true;
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        f.default_ = *level;
        has_default = true;
      } else {
        const std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || target.empty() ||
            target.find_first_of(" \t=") != std::string_view::npos) {
          return std::nullopt;
        }
        f.directives_.push_back(Directive{std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // With target directives alone, other targets stay silent.
  if (!has_default) f.default_ = Level::Off;
  // allows() stops at the first match, so the longest target must come first for the more specific
  // directive to win. Equal lengths keep their written order: of two directives for one target the
  // first counts.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  f.max_ = f.default_;
  // The highest level that any rule lets through, so allows() can turn down most detailed events
  // without looking at the directives.
  for (const auto& d : f.directives_) f.max_ = std::max(f.max_, d.level);
  return f;
}

Filter Filter::parse_or_info(std::string_view text) {
  if (auto f = parse(text)) return *f;
  return *parse("info");
}

bool Filter::allows(Level level, std::string_view target) const noexcept {
  if (level == Level::Off || level > max_) return false;
  for (const auto& d : directives_) {
    // The match must end at the target's end or at "::", so quellmir::log covers
    // quellmir::log::file but not quellmir::logger.
    if (target.starts_with(d.target) &&
        (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"))) {
      // The directive decides alone, even where the default would let more through.
      return level <= d.level;
    }
  }
  return level <= default_;
}

// Colour is on when the variable is unset, empty or not valid UTF-8; other values turn it off,
// whatever they say.
bool color_from_environment() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0' || !text::is_valid_utf8(v);
}

std::expected<void, std::string> install(const Options& options) {
  auto out = std::make_unique<Output>();
  out->filter = Filter::parse_or_info(options.filter);
  out->format = options.format;
  out->include_request_id = options.include_request_id;
  out->color = options.color;
  if (options.file) {
    auto writer = FileWriter::open(*options.file);
    // Nothing has been published yet, so after a failure the previous output stays in use.
    if (!writer) return std::unexpected(writer.error());
    // Released at the end of this block, which it must be: install_output takes the same mutex.
    // Moving the unique_ptr does not move the writer, so the raw pointer stays good.
    std::lock_guard lock(g_registry_mutex);
    out->file = writer->get();
    writers().push_back(std::move(*writer));
  }
  install_output(std::move(out));
  return {};
}

// Waits for each writer to finish its queue. The output stays installed, so later lines still
// reach the console while their file copies are dropped.
void shutdown() {
  std::lock_guard lock(g_registry_mutex);
  for (auto& w : writers()) w->stop();
}

bool enabled(Level level, std::string_view target) noexcept {
  const Output* out = g_output.load(std::memory_order_acquire);
  return out != nullptr && out->filter.allows(level, target);
}

std::optional<Format> parse_format(std::string_view text) {
  if (text == "pretty") return Format::Pretty;
  if (text == "json") return Format::Json;
  return std::nullopt;
}

// Every thread runs its own sequence, so no lock is needed. Zero is skipped because it means no
// request; the mixing maps just one state to it, so the loop repeats at most once.
std::uint64_t new_request_id() noexcept {
  thread_local std::uint64_t state = seed();
  // splitmix64: each call a fresh, well-mixed value from one addition.
  for (;;) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    if (z != 0) return z;
  }
}

std::array<char, 16> request_id_text(std::uint64_t id) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 16> out{};
  // Fills from the last digit backwards and keeps leading zeros: 0x2a gives fourteen zeros and
  // then 2a. There is no terminator, so callers use the array's size.
  for (int i = 15; i >= 0; --i, id >>= 4) out[static_cast<std::size_t>(i)] = kHex[id & 0xf];
  return out;
}

// Handed out as the last user on this thread left it; it is not cleared here.
fmt::memory_buffer& detail::message_buffer() noexcept {
  thread_local fmt::memory_buffer buffer;
  return buffer;
}

std::uint64_t current_request_id() noexcept { return t_request_id; }

// Scopes nest: the destructor brings back the outer id. They must end on the thread they began on
// and in reverse order, since the id belongs to the thread.
RequestScope::RequestScope(std::uint64_t id) noexcept : previous_(t_request_id) { t_request_id = id; }

RequestScope::~RequestScope() { t_request_id = previous_; }

// Adds no line feed and does not escape the message; write() does both for the lines it sends out.
std::string render_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message, bool color,
                        std::optional<unsigned> thread_id, std::uint64_t request_id) {
  std::string line;
  line.reserve(target.size() + message.size() + 96);
  append_pretty(line, when, level, target, message, color, thread_id, request_id);
  return line;
}

std::string render_json_line(std::chrono::system_clock::time_point when, Level level,
                             std::string_view target, std::string_view message,
                             std::optional<unsigned> thread_id, std::uint64_t request_id) {
  std::string line;
  line.reserve(target.size() + message.size() + 128);
  append_json_line(line, when, level, target, message, thread_id, request_id);
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  // Loaded once, so the whole event follows one set of settings even if another is installed
  // meanwhile. The filter is not applied here; enabled() is the place that asks it.
  const Output* out = g_output.load(std::memory_order_acquire);
  if (out == nullptr) return;
  const std::uint64_t request_id = out->include_request_id ? t_request_id : 0;
  const bool json = out->format == Format::Json;
  std::string escaped;
  // A JSON line escapes the message itself.
  if (!json) message = one_line(message, escaped);
  // A capture takes the event as a record in place of console and file. Its Output keeps the
  // pretty format, so the message has already been escaped to one line.
  if (out->capture != nullptr) {
    {
      std::lock_guard lock(out->capture->mutex);
      out->capture->records.push_back(Record{level, std::string(target), std::string(message), request_id});
    }
    out->capture->cv.notify_all();
    return;
  }
  // One reading serves both outputs and the choice of the file's day, so the timestamp in a line
  // and the date of its file agree.
  const auto now = std::chrono::system_clock::now();
  auto render = [&](std::string& line, std::optional<unsigned> thread) {
    if (json) {
      append_json_line(line, now, level, target, message, thread, request_id);
    } else {
      append_pretty(line, now, level, target, message, out->color, thread, request_id);
    }
    line += '\n';
  };
  if (out->console) {
    // Reused, so a console line costs no allocation once the thread has written one as long.
    thread_local std::string line;
    line.clear();
    render(line, this_thread_number());
    write_console(line);
  }
  if (out->file != nullptr) {
    // A fresh string, unlike the console's, because it is moved into the queue.
    std::string line;
    line.reserve(target.size() + message.size() + 128);
    // The file's pretty lines leave the thread out; a JSON object has the same members
    // wherever it goes.
    render(line, json ? std::optional<unsigned>(this_thread_number()) : std::nullopt);
    out->file->push(std::move(line), day_of(now));
  }
}

Capture::Capture(std::string_view filter)
    : state_(new State()), previous_(g_output.load(std::memory_order_acquire)) {
  auto out = std::make_unique<Output>();
  out->filter = Filter::parse_or_info(filter);
  out->console = false;
  out->capture = state_;
  // From here events of all threads go to this capture, not just those of the thread that made it.
  install_output(std::move(out));
}

Capture::~Capture() {
  // Puts back what was active at construction, possibly null. Captures that overlap must therefore
  // end in reverse order.
  g_output.store(static_cast<const Output*>(previous_), std::memory_order_release);
  // Another thread may still be writing through the capture output: keep the state.
  std::lock_guard lock(g_registry_mutex);
  static auto* retired = new std::vector<std::unique_ptr<State>>();
  retired->emplace_back(state_);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  // A copy made under the lock, so the caller can read it while other threads go on logging.
  return state_->records;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& r : state_->records) {
    // Targets are compared whole, not by prefix as in a filter; an empty target takes every
    // record.
    if (target.empty() || r.target == target) out.push_back(r.message);
  }
  return out;
}

bool Capture::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The records are checked before the first wait, so a message that arrived earlier is found at
  // once. The result is false when the time runs out without a match.
  return state_->cv.wait_for(lock, timeout, [&] {
    return std::any_of(state_->records.begin(), state_->records.end(),
                       [&](const Record& r) { return r.message.find(needle) != std::string::npos; });
  });
}

}  // namespace quellmir::log
