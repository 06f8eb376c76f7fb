#include "guard/redact.hpp"

#include <algorithm>
#include <set>

#include "guard/json_strings.hpp"

namespace quellmir::guard {

namespace {

bool skipped_key(std::string_view key) {
  return key == "name" || key == "role" || key == "model" || key == "type" || key == "id" ||
         key == "tool_call_id";
}

// The confirmed secrets of one text, without overlaps: the earliest first, and of two
// that start together the rule listed first (the more specific one).
std::vector<Match> secrets_in(const Detector& detector, std::string_view text,
                              const std::vector<std::uint32_t>& rules) {
  std::vector<Match> found;
  for (const std::uint32_t r : rules) detector.confirm(r, text, found);
  std::sort(found.begin(), found.end(), [](const Match& a, const Match& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    if (a.end != b.end) return a.end > b.end;
    return a.rule < b.rule;
  });
  std::vector<Match> kept;
  for (const Match& m : found) {
    if (!kept.empty() && m.begin < kept.back().end) continue;
    kept.push_back(m);
  }
  return kept;
}

// `text` with each match replaced by its placeholder; records the findings.
std::string replace(const Detector& detector, std::string_view text, const std::vector<Match>& matches,
                    const std::string& where, const PlaceholderOf* placeholder_of,
                    std::vector<Finding>& findings) {
  std::string out;
  std::size_t at = 0;
  for (const Match& m : matches) {
    Finding f{std::string(detector.rule_id(m.rule)), where,
              std::string(text.substr(m.begin, m.end - m.begin)), {}};
    if (placeholder_of) {
      f.placeholder = (*placeholder_of)(f.value);
      out.append(text.substr(at, m.begin - at));
      out += f.placeholder;
      at = m.end;
    }
    findings.push_back(std::move(f));
  }
  out.append(text.substr(at));
  return out;
}

// Raw windows of a string (offsets within `raw`, which starts at `base` in the body)
// around the hits that end inside it, merged; each starts and ends at a space or at the
// string's ends, so no window cuts an escape sequence. Empty when a hit has no space
// near enough (the whole string is then scanned).
std::vector<std::pair<std::size_t, std::size_t>> hit_windows(std::string_view raw, std::size_t base,
                                                             const std::vector<Hit>& hits) {
  constexpr std::size_t kBefore = 256;  // a keyword, the rest of its name and separators
  constexpr std::size_t kAfter = 32;
  constexpr std::size_t kSnap = 256;
  std::vector<std::pair<std::size_t, std::size_t>> windows;
  auto it = std::lower_bound(hits.begin(), hits.end(), base + 1,
                             [](const Hit& h, std::size_t v) { return h.end < v; });
  for (; it != hits.end() && it->end <= base + raw.size() + 1; ++it) {
    const std::size_t end_in = std::min(it->end - base, raw.size());
    std::size_t wb = end_in > kBefore ? end_in - kBefore : 0;
    std::size_t we = std::min(raw.size(), end_in + kAfter);
    if (!windows.empty() && wb <= windows.back().second) {
      wb = windows.back().first;
      windows.pop_back();
    } else if (wb > 0) {
      const std::size_t space = raw.rfind(' ', wb);
      if (space == std::string_view::npos || wb - space > kSnap) return {};
      wb = space;
    }
    if (we < raw.size()) {
      const std::size_t space = raw.find(' ', we);
      if (space == std::string_view::npos || space - we > kSnap) {
        we = raw.size();
      } else {
        we = space;
      }
    }
    windows.emplace_back(wb, we);
  }
  return windows;
}

}  // namespace

ScanResult scan_json(const Detector& detector, std::string_view body,
                     const PlaceholderOf* placeholder_of) {
  ScanResult result;
  std::vector<Hit> hits;
  detector.prefilter(body, hits);
  if (hits.empty()) return result;
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.end < b.end; });
  std::vector<std::uint32_t> all_rules;
  for (const Hit& h : hits) all_rules.push_back(h.rule);
  std::sort(all_rules.begin(), all_rules.end());
  all_rules.erase(std::unique(all_rules.begin(), all_rules.end()), all_rules.end());
  // Past the prefilter's cap, where a rule matched is no longer known for every string.
  const bool every_string = hits.size() >= (1u << 16);

  std::string out;
  std::size_t copied = 0;
  std::vector<std::uint32_t> rules;
  const bool is_json = walk_json_strings(body, [&](const JsonPath& path, std::size_t b, std::size_t e) {
    if (skipped_key(path.last_key())) return;
    rules.clear();
    if (every_string) {
      rules = all_rules;
    } else {
      auto it = std::lower_bound(hits.begin(), hits.end(), b + 1,
                                 [](const Hit& h, std::size_t v) { return h.end < v; });
      for (; it != hits.end() && it->end <= e + 1; ++it) rules.push_back(it->rule);
      if (rules.empty()) return;
      std::sort(rules.begin(), rules.end());
      rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
    }
    const std::string_view raw = body.substr(b, e - b);
    if (raw.starts_with("data:") && raw.find(";base64,") != std::string_view::npos) return;
    // Most hits are a keyword in ordinary text: the expressions then run on a window of
    // the string around each hit, not on the whole of a long message.
    std::vector<std::pair<std::size_t, std::size_t>> windows;
    if (!every_string && !std::any_of(rules.begin(), rules.end(), [&](std::uint32_t r) {
          return detector.needs_whole_text(r);
        })) {
      windows = hit_windows(raw, b, hits);
    }
    if (windows.empty()) windows.emplace_back(0, raw.size());
    std::string rewritten;
    std::size_t raw_copied = 0;
    bool changed = false;
    for (const auto& [wb, we] : windows) {
      const std::string_view part = raw.substr(wb, we - wb);
      const bool escaped = part.find('\\') != std::string_view::npos;
      std::string decoded_storage;
      if (escaped) decoded_storage = decode_json_string(part);
      const std::string_view text = escaped ? std::string_view(decoded_storage) : part;
      const auto matches = secrets_in(detector, text, rules);
      if (matches.empty()) continue;
      const std::string replaced =
          replace(detector, text, matches, path.text(), placeholder_of, result.findings);
      if (placeholder_of) {
        rewritten.append(raw.substr(raw_copied, wb - raw_copied));
        rewritten += encode_json_string(replaced);
        raw_copied = we;
        changed = true;
      }
    }
    if (!changed) return;
    rewritten.append(raw.substr(raw_copied));
    out.append(body.substr(copied, b - copied));
    out += rewritten;
    copied = e;
  });
  if (!is_json) {
    // Not JSON: the upstream will refuse it, but what it holds must not reach it either.
    result.findings.clear();
    const auto matches = secrets_in(detector, body, all_rules);
    if (matches.empty()) return result;
    std::string replaced = replace(detector, body, matches, "body", placeholder_of, result.findings);
    if (placeholder_of) result.body = std::move(replaced);
    return result;
  }
  if (placeholder_of && !result.findings.empty()) {
    out.append(body.substr(copied));
    result.body = std::move(out);
  }
  return result;
}

std::string describe(const std::vector<Finding>& findings) {
  std::string out;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const Finding& f : findings) {
    if (!seen.emplace(f.rule, f.where).second) continue;
    if (!out.empty()) out += ", ";
    out += f.rule;
    out += " in ";
    out += f.where;
  }
  return out;
}

}  // namespace quellmir::guard
