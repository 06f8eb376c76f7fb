/*
 * Puts real values back where known placeholders stand, in a whole body or in a stream of events.
 * For a stream, feed cuts the bytes into events, take_event queues an event and walks the JSON of
 * its data lines, and take_string joins a value's text with what earlier events left undecided
 * under the same path. Replacements are recorded as edits against the queued bytes, and flush
 * applies them when the events go out. Held events leave in arrival order, and none stays queued
 * once no value is undecided.
 */
#include "guard/restore.hpp"

#include <algorithm>
#include <cstring>

#include "guard/json_strings.hpp"
#include "guard/vault.hpp"

namespace quellmir::guard {

namespace {

// Longest an event may grow, and most events and bytes held while a placeholder is
// undecided; past them the bytes go out as they came.
constexpr std::size_t kMaxEventBytes = 4u << 20;
constexpr std::size_t kMaxHeldEvents = 256;
constexpr std::size_t kMaxHeldBytes = 1u << 20;

bool placeholder_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

// Whether `s` (shorter than a placeholder) is how one begins.
bool placeholder_start(std::string_view s) {
  // Compares only as much of the prefix as `s` has, so a lone first character already counts as a
  // start; characters past the prefix must be ones a placeholder can hold.
  const std::size_t fixed = std::min(s.size(), kPlaceholderPrefix.size());
  if (s.substr(0, fixed) != kPlaceholderPrefix.substr(0, fixed)) return false;
  for (std::size_t i = fixed; i < s.size(); ++i) {
    if (!placeholder_char(s[i])) return false;
  }
  return true;
}

bool is_nested(std::string_view path) { return path.ends_with("arguments"); }

std::string escaped_value(std::string_view value, bool nested) {
  // The value a"b becomes a\"b after one pass and a\\\"b after two, so that it survives both the
  // outer parse and the parse of the inner JSON text.
  std::string once = encode_json_string(value);
  return nested ? encode_json_string(once) : once;
}

// `raw` with each known placeholder replaced; nullopt when none was.
std::optional<std::string> replace_in(std::string_view raw, bool nested, const Lookup& lookup,
                                      std::uint64_t& restored) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t at = raw.find(kPlaceholderPrefix); at != std::string_view::npos;
       at = raw.find(kPlaceholderPrefix, at + 1)) {
    const std::string_view token = raw.substr(at, kPlaceholderSize);
    if (!is_placeholder(token)) continue;
    const auto value = lookup(token);
    if (!value) continue;
    if (!out) out.emplace();
    out->append(raw.substr(copied, at - copied));
    *out += escaped_value(*value, nested);
    copied = at + kPlaceholderSize;
    // The loop searches from at + 1, which is then the first byte after the token. Only `raw` is
    // searched, so a restored value is not itself scanned for placeholders.
    at = copied - 1;
    ++restored;
  }
  if (out) out->append(raw.substr(copied));
  return out;
}

// The end of the first event in `s` (just past its blank line), or npos.
std::size_t event_end(std::string_view s) {
  // Lines may end in \n or \r\n. In "data: x\r\n\r\n" the first \n is at 8 and the blank line ends
  // at 10, so the result is 11. A blank line that has only partly arrived gives npos, and the
  // event waits for more bytes.
  for (std::size_t at = s.find('\n'); at != std::string_view::npos; at = s.find('\n', at + 1)) {
    if (at + 1 < s.size() && s[at + 1] == '\n') return at + 2;
    if (at + 2 < s.size() && s[at + 1] == '\r' && s[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> restore_body(std::string_view body, const Lookup& lookup,
                                        std::uint64_t& restored) {
  if (body.find(kPlaceholderPrefix) == std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  const bool is_json = walk_json_strings(body, [&](const JsonPath& path, std::size_t b, std::size_t e) {
    const std::string_view raw = body.substr(b, e - b);
    if (raw.find(kPlaceholderPrefix) == std::string_view::npos) return;
    auto replaced = replace_in(raw, is_nested(path.last_key()), lookup, restored);
    if (!replaced) return;
    out.append(body.substr(copied, b - copied));
    out += *replaced;
    copied = e;
    changed = true;
  });
  if (!is_json) return replace_in(body, false, lookup, restored);
  if (!changed) return std::nullopt;
  out.append(body.substr(copied));
  return out;
}

std::string StreamRestorer::feed(std::string_view bytes) {
  std::string out;
  // An event with no chance of a placeholder while nothing is held goes out at once,
  // without a copy into partial_.
  partial_.append(bytes);
  std::size_t consumed = 0;
  for (;;) {
    const std::string_view rest = std::string_view(partial_).substr(consumed);
    const std::size_t end = event_end(rest);
    if (end == std::string_view::npos) break;
    take_event(std::string(rest.substr(0, end)), out);
    consumed += end;
  }
  // Whole events are dropped in one erase after the loop; `rest` views partial_, which therefore
  // must not change while events are being cut.
  partial_.erase(0, consumed);
  if (partial_.size() > kMaxEventBytes) {
    // Held events came before the oversized one, so they must go out first.
    flush(out);
    out += partial_;
    partial_.clear();
  }
  return out;
}

std::string StreamRestorer::finish() {
  std::string out;
  // Edits already decided are applied here; text still undecided goes out as it came, followed by
  // an event that never got its blank line.
  flush(out);
  out += partial_;
  partial_.clear();
  return out;
}

void StreamRestorer::take_event(std::string event, std::string& out) {
  // With nothing pending, held_ is empty as well, so this event cannot overtake an earlier one. A
  // placeholder begins with Q, so an event without that letter has nothing to start one.
  if (pending_.empty() && event.find('Q') == std::string::npos) {
    out += event;
    return;
  }
  // Sequence numbers run on across flushes; held_[seq - first_seq_] is the event, here the one
  // about to be pushed.
  const std::uint64_t seq = first_seq_ + held_.size();
  held_bytes_ += event.size();
  held_.push_back({std::move(event), {}});
  const std::string& bytes = held_.back().bytes;
  bool done = false;
  std::size_t line = 0;
  while (line < bytes.size()) {
    std::size_t eol = bytes.find('\n', line);
    if (eol == std::string::npos) eol = bytes.size();
    std::string_view text = std::string_view(bytes).substr(line, eol - line);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (text.starts_with("data:")) {
      std::size_t start = line + 5;
      if (start < bytes.size() && bytes[start] == ' ') ++start;
      const std::string_view payload = std::string_view(bytes).substr(start, line + text.size() - start);
      if (payload == "[DONE]") done = true;
      walk_json_strings(payload, [&](const JsonPath& path, std::size_t b, std::size_t e) {
        take_string(path.text(), seq, start + b, start + e, is_nested(path.last_key()));
      });
    }
    line = eol + 1;
  }
  // After [DONE] or past a limit, nothing more is waited for: dropping the undecided texts lets
  // the flush below release every held event, with the edits made so far.
  if (done || held_.size() > kMaxHeldEvents || held_bytes_ > kMaxHeldBytes) pending_.clear();
  if (pending_.empty()) flush(out);
}

void StreamRestorer::take_string(const std::string& path, std::uint64_t seq, std::size_t begin,
                                 std::size_t end, bool nested) {
  auto found = pending_.find(path);
  const std::string_view raw = std::string_view(held_.back().bytes).substr(begin, end - begin);
  // Text without a Q still matters when this path has an undecided start, since it may be the rest
  // of that placeholder.
  if (found == pending_.end() && raw.find('Q') == std::string_view::npos) return;
  Pending carried;
  if (found != pending_.end()) {
    carried = std::move(found->second);
    pending_.erase(found);
  }
  std::string joined = carried.text;
  joined += raw;
  std::vector<Piece> pieces = std::move(carried.pieces);
  pieces.push_back({seq, begin, raw.size()});

  const auto edit_range = [&](std::size_t from, std::size_t to, std::string text) {
    // Cut [from, to) of `joined` out of the events that carry it; `text` goes where it began.
    bool first = true;
    std::size_t pos = 0;
    // `pos` is where each piece begins in `joined`. With pieces of 4 and 6 bytes, cutting [2, 7)
    // puts the new text over the last 2 bytes of the first and removes the first 3 of the second.
    for (const Piece& p : pieces) {
      const std::size_t b = std::max(from, pos);
      const std::size_t e = std::min(to, pos + p.size);
      if (b < e) {
        held_[p.seq - first_seq_].edits.push_back(
            {p.offset + (b - pos), p.offset + (e - pos), first ? std::move(text) : std::string()});
        first = false;
      }
      pos += p.size;
    }
  };

  std::size_t at = 0;
  while (at < joined.size()) {
    const std::size_t q = joined.find('Q', at);
    if (q == std::string::npos) break;
    const std::string_view rest = std::string_view(joined).substr(q);
    if (rest.size() >= kPlaceholderSize) {
      const std::string_view token = rest.substr(0, kPlaceholderSize);
      if (is_placeholder(token)) {
        if (auto value = lookup_(token)) {
          edit_range(q, q + kPlaceholderSize, escaped_value(*value, nested));
          ++restored_;
          at = q + kPlaceholderSize;
          continue;
        }
      }
    } else if (placeholder_start(rest)) {
      // Undecided until this value's next piece comes.
      Pending next;
      // Only the text from this Q on is carried, with its pieces trimmed to match, so later edits
      // cannot overlap those already made before it. Empty pieces are dropped by the b < e test.
      next.text = std::string(rest);
      std::size_t pos = 0;
      for (const Piece& p : pieces) {
        const std::size_t b = std::max(q, pos);
        const std::size_t e = pos + p.size;
        if (b < e) next.pieces.push_back({p.seq, p.offset + (b - pos), e - b});
        pos += p.size;
      }
      // The old entry for this path was erased above, so this emplace inserts. Returning is right
      // because the carried text reaches the end of the value and is searched again when more
      // arrives.
      pending_.emplace(path, std::move(next));
      return;
    }
    at = q + 1;
  }
}

void StreamRestorer::flush(std::string& out) {
  for (Held& h : held_) {
    if (h.edits.empty()) {
      out += h.bytes;
      continue;
    }
    // Edits are not recorded in byte order: a later event may settle the end of one value after
    // another value further on was edited. The copy below needs them ascending, with offsets into
    // the original bytes.
    std::sort(h.edits.begin(), h.edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::size_t copied = 0;
    for (Edit& e : h.edits) {
      out.append(h.bytes, copied, e.begin - copied);
      out += e.text;
      copied = e.end;
    }
    out.append(h.bytes, copied);
  }
  // Advancing by the number released keeps sequence numbers matched to held_. Pending pieces point
  // into the released events, so they must be cleared along with them.
  first_seq_ += held_.size();
  held_.clear();
  held_bytes_ = 0;
  pending_.clear();
}

}  // namespace quellmir::guard
