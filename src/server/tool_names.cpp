/*
 * Rewrites tool names in a request before it is sent and reverses the change in the answer.
 * sanitize_tools edits the request in place and returns a table of renames, which
 * restore_tool_names needs to map names back; each sent name is unique, so the way back is
 * unambiguous. For a streamed answer, ToolNameRestorer holds the table and applies the same
 * function to whole lines, and finish must follow the last feed to release the remainder.
 */
#include "server/tool_names.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "text/format.hpp"

namespace quellmir::server {
namespace {

constexpr std::size_t kMaxName = 64;

bool is_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// `mcp.server/read_file` -> `mcp_server_read_file`, cut to fit, made unique with `_2`, `_3`….
std::string strict_name(std::string_view name, const std::set<std::string>& taken) {
  // Works on bytes, not characters: a two-byte UTF-8 letter becomes two underscores.
  std::string base;
  base.reserve(std::min(name.size(), kMaxName));
  for (const char c : name) {
    if (base.size() == kMaxName) break;
    base += is_name_char(c) ? c : '_';
  }
  if (base.empty()) base = "tool";
  if (!taken.contains(base)) return base;
  for (unsigned n = 2;; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    // The suffix takes its room from the base: a taken 64-byte name keeps 62 bytes before `_2`.
    std::string candidate = base.substr(0, kMaxName - suffix.size()) + suffix;
    if (!taken.contains(candidate)) return candidate;
  }
}

// The result points into r.names, so use it before another rename is added.
const std::string* renamed(const ToolRenames& r, std::string_view client_name) {
  for (const auto& [sent, client] : r.names) {
    if (client == client_name) return &sent;
  }
  return nullptr;
}

void skip_space(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// The index of the quote that closes the string whose content starts at `i`; npos when
// it does not close.
std::size_t string_end(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    if (s[i] == '\\') {
      // Skips the escaped byte too, so `\"` does not close the string. This may step past the end,
      // which the loop condition catches.
      i += 2;
      continue;
    }
    if (s[i] == '"') return i;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

bool is_strict_tool_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= kMaxName && std::all_of(name.begin(), name.end(), is_name_char);
}

ToolRenames sanitize_tools(types::ChatCompletionRequest& request) {
  ToolRenames out;
  if (!request.tools) return out;
  auto& tools = *request.tools;
  // Exact duplicates go once, the first in place.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    // Runs backwards so that an erase shifts only elements already compared.
    for (std::size_t j = tools.size(); j-- > i + 1;) {
      if (tools[j] == tools[i]) tools.erase(tools.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
  // Strict names are reserved before any renaming, wherever they stand in the list: with tools
  // `a.b` and `a_b`, the first becomes `a_b_2` and the second stays.
  std::set<std::string> taken;
  for (const auto& t : tools) {
    if (t.function && is_strict_tool_name(t.function->name)) taken.insert(t.function->name);
  }
  for (auto& t : tools) {
    if (!t.function || is_strict_tool_name(t.function->name)) continue;
    // Differing definitions under one client name share one sent name, so the table holds each
    // client name once.
    if (const std::string* sent = renamed(out, t.function->name)) {
      t.function->name = *sent;
      continue;
    }
    std::string sent = strict_name(t.function->name, taken);
    taken.insert(sent);
    out.names.emplace_back(sent, std::move(t.function->name));
    t.function->name = std::move(sent);
  }
  if (out.empty()) return out;
  if (request.tool_choice) {
    if (auto* choice = std::get_if<types::ToolChoiceObject>(&*request.tool_choice)) {
      if (choice->function) {
        if (const std::string* sent = renamed(out, choice->function->name)) choice->function->name = *sent;
      }
    }
  }
  // Earlier calls must follow the renamed definitions. A name without an entry in the table stays
  // as it is.
  for (auto& m : request.messages) {
    if (!m.tool_calls) continue;
    for (auto& call : *m.tool_calls) {
      if (const std::string* sent = renamed(out, call.function.name)) call.function.name = *sent;
    }
  }
  return out;
}

std::string restore_tool_names(const ToolRenames& renames, std::string json) {
  if (renames.empty()) return json;
  constexpr std::string_view kKey = "\"name\"";
  const std::string_view s = json;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = s.find(kKey); at != std::string_view::npos; at = s.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    skip_space(s, i);
    // Without a colon this is a string value that happens to read "name", not a key.
    if (i >= s.size() || s[i] != ':') continue;
    ++i;
    skip_space(s, i);
    if (i >= s.size() || s[i] != '"') continue;
    const std::size_t end = string_end(s, i + 1);
    if (end == std::string_view::npos) break;
    const std::string_view value = s.substr(i + 1, end - i - 1);
    // Compared without unescaping: sent names consist of letters, digits, `_` and `-`, which JSON
    // need not escape.
    const auto hit = std::find_if(renames.names.begin(), renames.names.end(),
                                  [&](const auto& r) { return r.first == value; });
    if (hit == renames.names.end()) continue;
    if (out.empty()) out.reserve(json.size() + 64);
    // Copies up to the opening quote, as append_json_string writes both quotes itself; `copied`
    // then moves past the old closing one.
    out.append(s.data() + copied, i - copied);
    text::append_json_string(out, hit->second);
    copied = end + 1;
    at = end;
  }
  // A replacement always leaves `copied` above zero, so zero means no name matched.
  if (copied == 0) return json;
  out.append(s.data() + copied, s.size() - copied);
  return out;
}

std::string ToolNameRestorer::feed(std::string_view piece) {
  // JSON strings cannot hold a raw line feed, so cutting there never splits a name. A piece `{"na`
  // waits until `me":"a_b"}` and its line feed arrive.
  const std::size_t last_lf = piece.rfind('\n');
  if (last_lf == std::string_view::npos) {
    pending_.append(piece);
    return {};
  }
  std::string whole = std::move(pending_);
  pending_.clear();
  whole.append(piece.data(), last_lf + 1);
  pending_.assign(piece.data() + last_lf + 1, piece.size() - last_lf - 1);
  return restore_tool_names(renames_, std::move(whole));
}

std::string ToolNameRestorer::finish() {
  std::string rest = std::move(pending_);
  pending_.clear();
  return restore_tool_names(renames_, std::move(rest));
}

}  // namespace quellmir::server
