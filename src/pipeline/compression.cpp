#include "pipeline/compression.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace quellmir::pipeline {
namespace {

// One line of the text: [begin, end) without its line end, `next` after it.
struct Line {
  std::size_t begin;
  std::size_t end;
  std::size_t next;
};

enum class Kind : std::uint8_t { Prose, Log, Listing, File, Code, Diff };

// A run of lines [first, last) of one kind. For a fenced block the fence lines are
// outside [first, last) and copied as they are.
struct Block {
  Kind kind;
  std::size_t first;
  std::size_t last;
};

std::string_view what(Kind kind) {
  switch (kind) {
    case Kind::Prose: return "text";
    case Kind::Log: return "log";
    case Kind::Listing: return "listing";
    case Kind::File: return "file";
    case Kind::Code: return "code block";
    case Kind::Diff: return "diff";
  }
  return "text";
}

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* lf = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (lf == nullptr) {
      lines.push_back({pos, text.size(), text.size()});
      break;
    }
    const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
    const std::size_t end = at > pos && text[at - 1] == '\r' ? at - 1 : at;
    lines.push_back({pos, end, at + 1});
    pos = at + 1;
  }
  return lines;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view ltrim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view rtrim(std::string_view s) {
  while (!s.empty() && (is_space(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != s.npos; }
bool contains(std::string_view s, char c) { return s.find(c) != s.npos; }

bool is_blank(std::string_view line) { return rtrim(line).empty(); }

// A question is the user's own words, whatever a pattern below says about the line.
bool is_question(std::string_view line) {
  const auto t = rtrim(line);
  return !t.empty() && t.back() == '?';
}

bool is_level_word(std::string_view w) {
  static constexpr std::array<std::string_view, 12> kLevels = {
      "TRACE", "DEBUG", "INFO", "NOTICE", "WARN", "WARNING", "ERROR", "ERR", "FATAL", "CRITICAL",
      "SEVERE", "PANIC"};
  return std::find(kLevels.begin(), kLevels.end(), w) != kLevels.end();
}

// 2024-01-31… or 12:34:56…
bool is_timestamp_start(std::string_view w) {
  if (w.size() >= 10 && is_digit(w[0]) && is_digit(w[1]) && is_digit(w[2]) && is_digit(w[3]) &&
      w[4] == '-' && is_digit(w[5]) && is_digit(w[6]) && w[7] == '-')
    return true;
  return w.size() >= 8 && is_digit(w[0]) && is_digit(w[1]) && w[2] == ':' && is_digit(w[3]) &&
         is_digit(w[4]) && w[5] == ':';
}

// `KeyError: 'x'`, `java.lang.IllegalStateException: boom`, `AssertionError`.
bool is_exception_line(std::string_view t) {
  std::size_t n = 0;
  while (n < t.size() && (std::isalnum(static_cast<unsigned char>(t[n])) || t[n] == '_' ||
                          t[n] == '.' || t[n] == '$'))
    ++n;
  if (n == 0 || (n < t.size() && t[n] != ':')) return false;
  const std::string_view name = t.substr(0, n);
  return name.ends_with("Error") || name.ends_with("Exception") || name.ends_with("Warning") ||
         name.ends_with("Interrupt") || name.ends_with("Exit");
}

bool is_log_line(std::string_view line) {
  const std::string_view t = ltrim(rtrim(line));
  if (t.empty()) return false;
  const bool indented = t.size() != rtrim(line).size();
  static constexpr std::array<std::string_view, 14> kStarts = {
      "Traceback (most recent call last)", "Caused by: ", "During handling of the above exception",
      "The above exception was the direct cause", "panic: ", "goroutine ", "npm ERR!", "npm WARN",
      "error[E", "error: ", "warning: ", "--> ", "fatal: ", "Exception in thread "};
  // The first byte rules out most lines before any comparison.
  constexpr std::string_view kFirsts = "TCDpgnewf-E";
  if (kFirsts.find(t[0]) != std::string_view::npos) {
    for (const auto s : kStarts) {
      if (t.starts_with(s)) return true;
    }
  }
  if (t[0] == 'F' && t.starts_with("File \"") && contains(t, "\", line ")) return true;
  if (indented && t[0] == 'a' && t.starts_with("at ") && (t.back() == ')' || contains(t, ':'))) return true;
  if (t[0] == 't' && t.starts_with("thread '") && contains(t, "panicked at")) return true;
  // `file:1:2: error: …`
  for (std::size_t c = t.find(": "); c != std::string_view::npos; c = t.find(": ", c + 1)) {
    const std::string_view after = t.substr(c + 2);
    if (after.starts_with("error:") || after.starts_with("warning:") || after.starts_with("fatal error:")) {
      return true;
    }
  }
  if (is_exception_line(t)) return true;
  // A level or a timestamp as the first word: `[INFO] …`, `ERROR: …`, `2024-01-31 …`.
  std::string_view word = t.substr(0, t.find_first_of(" \t"));
  if (is_timestamp_start(word.starts_with('[') ? word.substr(1) : word)) return true;
  while (!word.empty() && (word.front() == '[' || word.front() == '(')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == ']' || word.back() == ')' || word.back() == ':')) word.remove_suffix(1);
  return is_level_word(word);
}

// `drwxr-xr-x`, `-rw-r--r--@`: the mode column of `ls -l`.
bool is_ls_long(std::string_view line) {
  constexpr std::string_view kTypes = "-dlcbpsD";
  constexpr std::string_view kModes = "rwxsStTl-";
  if (line.size() < 11 || kTypes.find(line[0]) == std::string_view::npos) return false;
  for (std::size_t i = 1; i < 10; ++i) {
    if (kModes.find(line[i]) == std::string_view::npos) return false;
  }
  std::size_t i = 10;
  if (line[i] == '@' || line[i] == '+' || line[i] == '.') ++i;
  return i < line.size() && is_space(line[i]);
}

bool is_listing_line(std::string_view line) {
  const std::string_view t = rtrim(line);
  if (is_ls_long(t)) return true;
  if (t.starts_with("total ") && t.size() > 6 && std::all_of(t.begin() + 6, t.end(), [](char c) {
        return is_digit(c) || c == '.' || c == 'K' || c == 'M' || c == 'G';
      }))
    return true;
  // tree(1), in its Unicode and ASCII forms.
  if (contains(t, "\u251c\u2500\u2500") || contains(t, "\u2514\u2500\u2500") || t.starts_with("\u2502") ||
      contains(t, "|-- ") || contains(t, "`-- "))
    return true;
  // find(1) and the like: one path per line.
  const std::string_view p = ltrim(t);
  if (p.size() < 2 || !contains(p, '/') || p.find_first_of(" \t") != p.npos || contains(p, "://") ||
      p.starts_with("//") || p.starts_with("/*") || p.ends_with("*/"))
    return false;
  const auto c = static_cast<unsigned char>(p[0]);
  return std::isalnum(c) || c >= 0x80 || std::string_view("./_~").find(p[0]) != std::string_view::npos;
}

// `  12 | code`, `12\tcode`, `12→code`: file contents with line numbers, as assistants
// paste them.
bool is_numbered_line(std::string_view line) {
  std::string_view t = ltrim(line);
  std::size_t n = 0;
  while (n < t.size() && n < 7 && is_digit(t[n])) ++n;
  if (n == 0) return false;
  t.remove_prefix(n);
  if (t.starts_with('\t') || t.starts_with("\u2192")) return true;
  t = ltrim(t);
  return t.starts_with('|');
}

Kind line_kind(std::string_view line) {
  if (is_question(line)) return Kind::Prose;
  if (is_numbered_line(line)) return Kind::File;
  if (is_listing_line(line)) return Kind::Listing;
  if (is_log_line(line)) return Kind::Log;
  return Kind::Prose;
}

std::string_view fence_of(std::string_view line) {
  std::size_t indent = 0;
  while (indent < line.size() && indent < 3 && line[indent] == ' ') ++indent;
  const std::string_view t = line.substr(indent);
  if (!t.starts_with("```") && !t.starts_with("~~~")) return {};
  std::size_t n = 0;
  while (n < t.size() && t[n] == t[0]) ++n;
  return t.substr(0, n);
}

class Segmenter {
 public:
  Segmenter(std::string_view text, const std::vector<Line>& lines) : text_(text), lines_(lines) {}

  std::string_view at(std::size_t i) const {
    return text_.substr(lines_[i].begin, lines_[i].end - lines_[i].begin);
  }

  // Where a diff starting at `i` ends, or `i` when none starts there.
  std::size_t diff_end(std::size_t i) const {
    const std::string_view l = at(i);
    const bool starts = l.starts_with("diff --git ") || l.starts_with("diff -") ||
                        (l.starts_with("--- ") && i + 1 < lines_.size() && at(i + 1).starts_with("+++ ")) ||
                        (l.starts_with("@@ -") && contains(l.substr(3), " @@"));
    if (!starts) return i;
    std::size_t j = i;
    long old_left = -1;
    long new_left = -1;
    bool in_hunk = false;
    for (; j < lines_.size(); ++j) {
      const std::string_view s = at(j);
      if (in_hunk && (old_left > 0 || new_left > 0)) {
        const char c = s.empty() ? ' ' : s[0];
        if (c == ' ') {
          --old_left, --new_left;
          continue;
        }
        if (c == '-') {
          --old_left;
          continue;
        }
        if (c == '+') {
          --new_left;
          continue;
        }
        if (c == '\\') continue;
        // A header that miscounted its lines (a hand-edited diff): the next hunk or
        // file goes on with the diff, anything else ends it.
        if (!s.starts_with("@@ -") && !s.starts_with("diff ")) break;
      }
      if (in_hunk && s.starts_with('\\')) continue;
      in_hunk = false;
      if (s.starts_with("@@ -")) {
        in_hunk = parse_hunk_counts(s, old_left, new_left);
        if (!in_hunk) break;
        continue;
      }
      if (is_diff_header(s)) continue;
      break;
    }
    return j;
  }

  static bool is_diff_header(std::string_view s) {
    static constexpr std::array<std::string_view, 16> kHeads = {
        "diff ", "index ", "--- ", "+++ ", "new file mode", "deleted file mode", "old mode",
        "new mode", "similarity index", "dissimilarity index", "rename from", "rename to",
        "copy from", "copy to", "Binary files", "Index: "};
    for (const auto h : kHeads) {
      if (s.starts_with(h)) return true;
    }
    return s.starts_with("====");
  }

  // `@@ -a[,b] +c[,d] @@`: the counts b and d (1 when left out).
  static bool parse_hunk_counts(std::string_view s, long& old_count, long& new_count) {
    auto number_after = [&](char sign, long& count) {
      const auto at = s.find(sign, 3);
      if (at == s.npos) return false;
      std::size_t k = at + 1;
      while (k < s.size() && is_digit(s[k])) ++k;
      if (k == at + 1) return false;
      count = 1;
      if (k < s.size() && s[k] == ',') {
        count = 0;
        ++k;
        const std::size_t from = k;
        while (k < s.size() && is_digit(s[k]) && k - from < 9) count = count * 10 + (s[k++] - '0');
        if (k == from) return false;
      }
      return true;
    };
    return number_after('-', old_count) && number_after('+', new_count);
  }

  std::vector<Block> run() {
    std::vector<Block> blocks;
    std::size_t i = 0;
    while (i < lines_.size()) {
      const std::string_view l = at(i);
      if (const auto fence = fence_of(l); !fence.empty()) {
        std::size_t close = i + 1;
        while (close < lines_.size()) {
          const auto f = fence_of(at(close));
          if (f.size() >= fence.size() && f[0] == fence[0] && rtrim(ltrim(at(close))).size() == f.size())
            break;
          ++close;
        }
        const std::string_view info = ltrim(ltrim(l).substr(fence.size()));
        blocks.push_back({Kind::Prose, i, i + 1});
        blocks.push_back({fenced_kind(info, i + 1, close), i + 1, close});
        if (close < lines_.size()) blocks.push_back({Kind::Prose, close, close + 1});
        i = close + 1;
        continue;
      }
      if (const std::size_t end = diff_end(i); end > i) {
        blocks.push_back({Kind::Diff, i, end});
        i = end;
        continue;
      }
      const Kind kind = line_kind(l);
      std::size_t j = i + 1;
      if (kind != Kind::Prose) {
        for (std::size_t k = j; k < lines_.size(); ++k) {
          const std::string_view s = at(k);
          if (is_blank(s) || !fence_of(s).empty() || is_question(s)) break;
          const bool continues = line_kind(s) == kind ||
                                 (kind == Kind::Log && is_space(s[0]));  // a traceback's source lines
          if (!continues) break;
          j = k + 1;
        }
        // A blank line inside a log or listing (chained tracebacks, ls -R) joins it to
        // what follows when the block goes on after it.
        while (j + 1 < lines_.size() && is_blank(at(j)) && line_kind(at(j + 1)) == kind &&
               !is_question(at(j + 1))) {
          std::size_t k = j + 1;
          while (k < lines_.size() && !is_blank(at(k)) && !is_question(at(k)) &&
                 (line_kind(at(k)) == kind || (kind == Kind::Log && is_space(at(k)[0]))))
            ++k;
          j = k;
        }
      }
      if (!blocks.empty() && blocks.back().kind == kind && kind == Kind::Prose) {
        blocks.back().last = j;
      } else {
        blocks.push_back({kind, i, j});
      }
      i = j;
    }
    return blocks;
  }

 private:
  Kind fenced_kind(std::string_view info, std::size_t first, std::size_t last) const {
    const std::string_view lang = info.substr(0, info.find_first_of(" \t{"));
    if (lang == "diff" || lang == "patch") return Kind::Diff;
    if (lang == "log" || lang == "logs" || lang == "traceback" || lang == "pytb") return Kind::Log;
    std::size_t logs = 0;
    std::size_t listing = 0;
    std::size_t non_blank = 0;
    for (std::size_t k = first; k < last; ++k) {
      const std::string_view s = at(k);
      if (is_blank(s)) continue;
      ++non_blank;
      if (non_blank == 1 && diff_end(k) > k) return Kind::Diff;
      if (is_log_line(s)) ++logs;
      if (is_listing_line(s)) ++listing;
    }
    if (non_blank > 0 && listing * 2 >= non_blank) return Kind::Listing;
    if (non_blank > 0 && logs * 2 >= non_blank) return Kind::Log;
    return Kind::Code;
  }

  std::string_view text_;
  const std::vector<Line>& lines_;
};

class Writer {
 public:
  Writer(const config::TextCompressionConfig& s, std::string_view text, const std::vector<Line>& lines)
      : s_(s), text_(text), lines_(lines) {
    out_.reserve(text.size());
  }

  void copy(std::size_t first, std::size_t last) {
    if (first < last) out_.append(text_.data() + lines_[first].begin, lines_[last - 1].next - lines_[first].begin);
  }

  // Lines [first, last) less the middle, keeping `head` and `tail` lines: one notice
  // line in place of the cut, ended like the last line it replaces.
  void cut(std::size_t first, std::size_t last, std::size_t head, std::size_t tail,
           std::string_view notice_what, std::size_t units = 0, std::string_view unit = {}) {
    const std::size_t n = last - first;
    copy(first, first + head);
    const std::size_t removed = n - head - tail;
    if (units > 0) {
      fmt::format_to(std::back_inserter(out_), "[\u2026 {} lines ({} {}) of the {} cut \u2026]", removed,
                     units, unit, notice_what);
    } else {
      fmt::format_to(std::back_inserter(out_), "[\u2026 {} lines of the {} cut \u2026]", removed, notice_what);
    }
    const Line& gone = lines_[last - tail - 1];
    out_.append(text_.data() + gone.end, gone.next - gone.end);
    copy(last - tail, last);
    changed_ = true;
  }

  void limit(std::size_t first, std::size_t last, std::uint64_t max, std::size_t head,
             std::string_view notice_what) {
    if (last - first <= max) {
      copy(first, last);
      return;
    }
    cut(first, last, head, static_cast<std::size_t>(max) - head, notice_what);
  }

  void block(const Block& b) {
    switch (b.kind) {
      case Kind::Prose: copy(b.first, b.last); return;
      case Kind::Code:
      case Kind::File: limit(b.first, b.last, s_.max_lines_per_file, half_up(s_.max_lines_per_file), what(b.kind)); return;
      case Kind::Log:
        // The error is at the end: three quarters of the room go to the tail.
        limit(b.first, b.last, s_.max_lines_per_file, static_cast<std::size_t>(s_.max_lines_per_file / 4),
              what(b.kind));
        return;
      case Kind::Listing: listing(b); return;
      case Kind::Diff: diff(b); return;
    }
  }

  bool changed() const { return changed_; }
  std::string take() { return std::move(out_); }

 private:
  static std::size_t half_up(std::uint64_t n) { return static_cast<std::size_t>(n - n / 2); }

  std::string_view at(std::size_t i) const {
    return text_.substr(lines_[i].begin, lines_[i].end - lines_[i].begin);
  }

  void listing(const Block& b) {
    const std::size_t n = b.last - b.first;
    const std::uint64_t max = s_.max_files_in_listing;
    if (n <= max) {
      entries(b.first, b.last);
      return;
    }
    const std::size_t head = half_up(max);
    const std::size_t tail = static_cast<std::size_t>(max) - head;
    entries(b.first, b.first + head);
    const Line& gone = lines_[b.last - tail - 1];
    fmt::format_to(std::back_inserter(out_), "[\u2026 {} lines of the listing cut \u2026]", n - head - tail);
    out_.append(text_.data() + gone.end, gone.next - gone.end);
    entries(b.last - tail, b.last);
    changed_ = true;
  }

  void entries(std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) entry(i);
  }

  // An `ls -l` entry without the size and/or the date, per the settings; any other
  // line as it is.
  void entry(std::size_t i) {
    const std::string_view line = at(i);
    if ((s_.include_file_sizes && s_.include_timestamps) || !is_ls_long(line)) {
      copy(i, i + 1);
      return;
    }
    // mode links owner group size date… name
    std::array<std::string_view, 8> f{};
    std::size_t pos = 0;
    std::size_t count = 0;
    for (; count < f.size(); ++count) {
      while (pos < line.size() && is_space(line[pos])) ++pos;
      const std::size_t from = pos;
      while (pos < line.size() && !is_space(line[pos])) ++pos;
      if (from == pos) break;
      f[count] = line.substr(from, pos - from);
    }
    if (count < 8 || !is_digit(f[1][0]) || !(is_digit(f[4][0]))) {
      copy(i, i + 1);
      return;
    }
    // The date is `Jan 31 12:00` / `Jan 31 2024` (three words, the name follows) or
    // `2024-01-31 12:00[:00.000 +0000]` (two words, maybe a zone).
    std::size_t name_from = pos;
    if (is_timestamp_start(f[5])) {
      const std::string_view z = f[7];
      const bool zone = z.size() == 5 && (z[0] == '+' || z[0] == '-') && is_digit(z[1]);
      if (!zone) name_from = static_cast<std::size_t>(f[7].data() - line.data());
    }
    while (name_from < line.size() && is_space(line[name_from])) ++name_from;
    if (name_from >= line.size()) {
      copy(i, i + 1);
      return;
    }
    out_.append(f[0]).append(" ").append(f[1]).append(" ").append(f[2]).append(" ").append(f[3]);
    if (s_.include_file_sizes) out_.append(" ").append(f[4]);
    if (s_.include_timestamps) {
      const std::size_t date_from = static_cast<std::size_t>(f[5].data() - line.data());
      std::size_t date_end = name_from;
      while (date_end > date_from && is_space(line[date_end - 1])) --date_end;
      out_.append(" ").append(line.substr(date_from, date_end - date_from));
    }
    out_.append(" ").append(line.substr(name_from));
    out_.append(text_.data() + lines_[i].end, lines_[i].next - lines_[i].end);
    changed_ = true;
  }

  struct Hunk {
    std::size_t first;
    std::size_t last;
  };

  void diff(const Block& b) {
    // Per file: its header lines, then its hunks.
    std::size_t i = b.first;
    while (i < b.last) {
      std::size_t header_end = i;
      while (header_end < b.last && !at(header_end).starts_with("@@ -")) {
        if (header_end > i && at(header_end).starts_with("diff ")) break;
        ++header_end;
      }
      copy(i, header_end);
      std::vector<Hunk> hunks;
      std::size_t k = header_end;
      while (k < b.last && at(k).starts_with("@@ -")) {
        std::size_t e = k + 1;
        while (e < b.last && !at(e).starts_with("@@ -") && !starts_file(e)) ++e;
        hunks.push_back({k, e});
        k = e;
      }
      const std::uint64_t max = s_.max_diff_hunks;
      if (hunks.size() <= max) {
        for (const auto& h : hunks) hunk(h);
      } else {
        const std::size_t head = half_up(max);
        const std::size_t tail = static_cast<std::size_t>(max) - head;
        for (std::size_t h = 0; h < head; ++h) hunk(hunks[h]);
        const std::size_t cut_first = hunks[head].first;
        const std::size_t cut_last = hunks[hunks.size() - tail - 1].last;
        const Line& gone = lines_[cut_last - 1];
        fmt::format_to(std::back_inserter(out_), "[\u2026 {} lines ({} hunks) of the diff cut \u2026]",
                       cut_last - cut_first, hunks.size() - head - tail);
        out_.append(text_.data() + gone.end, gone.next - gone.end);
        for (std::size_t h = hunks.size() - tail; h < hunks.size(); ++h) hunk(hunks[h]);
        changed_ = true;
      }
      if (k == i) {  // neither header nor hunk: cannot happen for a parsed diff, but never loop
        copy(k, k + 1);
        ++k;
      }
      i = k;
    }
  }

  bool starts_file(std::size_t i) const {
    const std::string_view s = at(i);
    return s.starts_with("diff ") ||
           (s.starts_with("--- ") && i + 1 < lines_.size() && at(i + 1).starts_with("+++ "));
  }

  // A hunk's header always; its body cut like a file's contents.
  void hunk(const Hunk& h) {
    copy(h.first, h.first + 1);
    limit(h.first + 1, h.last, s_.max_lines_per_file, half_up(s_.max_lines_per_file), "hunk");
  }

  const config::TextCompressionConfig& s_;
  std::string_view text_;
  const std::vector<Line>& lines_;
  std::string out_;
  bool changed_ = false;
};

template <typename Message>
void compress_message(const config::TextCompressionConfig& settings, Message& m) {
  if (auto* t = std::get_if<std::string>(&m.content.value)) {
    if (auto cut = compress_text(settings, *t)) *t = std::move(*cut);
    return;
  }
  if (auto* parts = std::get_if<std::vector<types::ContentPart>>(&m.content.value)) {
    for (auto& part : *parts) {
      if (auto* tp = std::get_if<types::TextPart>(&part)) {
        if (auto cut = compress_text(settings, tp->text)) tp->text = std::move(*cut);
      }
    }
  }
}

}  // namespace

std::optional<std::string> compress_text(const config::TextCompressionConfig& settings,
                                         std::string_view text) {
  const std::vector<Line> lines = split_lines(text);
  const std::vector<Block> blocks = Segmenter(text, lines).run();
  const bool any_block = std::any_of(blocks.begin(), blocks.end(),
                                     [](const Block& b) { return b.kind != Kind::Prose; });
  if (!any_block) return std::nullopt;
  Writer w(settings, text, lines);
  for (const auto& b : blocks) w.block(b);
  if (!w.changed()) return std::nullopt;
  return w.take();
}

std::vector<types::ChatMessage> compress_context(const config::TextCompressionConfig& settings,
                                                 const std::vector<types::ChatMessage>& messages) {
  return compress_context(settings, std::vector<types::ChatMessage>(messages));
}

std::vector<types::ChatMessage> compress_context(const config::TextCompressionConfig& settings,
                                                 std::vector<types::ChatMessage>&& messages) {
  for (auto& m : messages) {
    if (m.role == types::Role::User) compress_message(settings, m);
  }
  return std::move(messages);
}

}  // namespace quellmir::pipeline
