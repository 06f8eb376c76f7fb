/*
 * Decides whether a chat request may be answered from the cache and hashes it into the keys it is
 * found by. eligibility rules on the headers, the choice count and the temperature, reading
 * unknown members out of the raw `extra` text. request_key and similar_key both go through keyed,
 * which hashes a tag, the URL, the authorization and the written body in that order. Both change
 * the request while they work and put it back afterwards, so a request must not be shared with
 * another thread during the call.
 */
#include "cache/key.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "text/case_map.hpp"
#include "types/json.hpp"

namespace quellmir::cache {

namespace {

// Splits compact `,"key":value,"key":value` text into its members (each without the
// leading comma). Strings are skipped with their escapes; nesting is counted.
std::vector<std::string_view> split_members(std::string_view extra) {
  // For `,"n":1,"stop":["a","b"]` the comma at 0 yields nothing because i equals start, the comma
  // at 6 yields `"n":1`, the one inside the array is passed over at depth 1, and the tail is added
  // after the loop. The views point into `extra`, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const char c = extra[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that `\"` does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']': --depth; break;
      case ',':
        if (depth == 0) {
          if (i > start) out.push_back(extra.substr(start, i - start));
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  if (start < extra.size()) out.push_back(extra.substr(start));
  return out;
}

// The key of one member, quotes included: `"key"` of `"key":value`.
std::string_view member_key(std::string_view member) {
  // Starts at 1 because position 0 is the opening quote.
  for (std::size_t i = 1; i < member.size(); ++i) {
    if (member[i] == '\\') {
      ++i;
    } else if (member[i] == '"') {
      return member.substr(0, i + 1);
    }
  }
  return member;
}

// Skips the key and the colon: in `"n":1` the key takes 3 characters, so the value starts at 4. A
// member with nothing after its key gives an empty view.
std::string_view member_value(std::string_view member) {
  const std::size_t key = member_key(member).size();
  return key < member.size() ? member.substr(key + 1) : std::string_view();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated `list` holds `token` (ASCII case-insensitive; a
// directive's `=value` ignored).
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    // Cuts the value off, so that in `max-age=0, no-cache` the items compared are `max-age` and
    // `no-cache`.
    if (const std::size_t eq = item.find('='); eq != std::string_view::npos) item = trim(item.substr(0, eq));
    if (text::ascii_iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Puts the length in eight bytes, lowest first, ahead of the bytes. Without it neighbouring fields
// could run together: "ab" then "c" would hash like "a" then "bc".
void update_framed(Sha256& h, std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>(n >> (8 * i));
  h.update({len, sizeof len});
  h.update(bytes);
}

}  // namespace

// The order decides which verdict wins: a client's refusal comes first, then the choice count,
// which even `use` cannot override, and the temperature last.
Eligibility eligibility(const types::ChatCompletionRequest& request, std::string_view cache_control,
                        std::string_view cache_header) noexcept {
  const std::string_view header = trim(cache_header);
  if (text::ascii_iequals(header, "skip") || has_token(cache_control, "no-cache") ||
      has_token(cache_control, "no-store")) {
    return Eligibility::Refused;
  }
  for (const std::string_view member : split_members(request.extra)) {
    if (member_key(member) != "\"n\"") continue;
    const std::string_view value = member_value(member);
    // The value is compared as text, so `1` and `null` pass while a form such as `1.0` counts as
    // many choices.
    if (value != "1" && value != "null") return Eligibility::ManyChoices;
  }
  // A request that leaves the temperature out is not cold and needs `use` to be eligible.
  const bool cold = request.temperature && *request.temperature == 0.0f;
  if (!cold && !text::ascii_iequals(header, "use")) return Eligibility::NotDeterministic;
  return Eligibility::Eligible;
}

std::string sorted_members(std::string_view extra) {
  auto members = split_members(extra);
  // Stable, because members with equal keys must keep their order: a reader may take the last of
  // them, so swapping them could change the question.
  std::stable_sort(members.begin(), members.end(), [](std::string_view a, std::string_view b) {
    return member_key(a) < member_key(b);
  });
  std::string out;
  out.reserve(extra.size());
  for (const auto m : members) {
    out += ',';
    out += m;
  }
  return out;
}

namespace {

// Both kinds of key are built here and differ by `tag`, which is hashed first so that an exact key
// and a similarity context do not share an input.
Digest keyed(std::string_view tag, types::ChatCompletionRequest& request, std::string_view url,
             std::optional<std::string_view> authorization) {
  std::string body;
  if (request.extra.empty()) {
    body = types::write_request(request);
  } else {
    // Written without its unknown members, which then follow in key order: two clients
    // that order them differently ask the same question.
    std::string extra = std::exchange(request.extra, std::string());
    body = types::write_request(request);
    // Put back before sorting, since sorted_members reads the text where it now lies.
    request.extra = std::move(extra);
    const std::string sorted = sorted_members(request.extra);
    // Each sorted member brings its own leading comma, so `{"model":"x"}` and `,"a":1` join to
    // `{"model":"x","a":1}`.
    if (!body.empty() && body.back() == '}') body.insert(body.size() - 1, sorted);
  }
  Sha256 h;
  update_framed(h, tag);
  update_framed(h, url);
  if (authorization) {
    const Digest auth = sha256(*authorization);
    // The letter tells a present authorization from an absent one. The digest after it has a fixed
    // size and needs no length.
    h.update("A");
    h.update({reinterpret_cast<const char*>(auth.data()), auth.size()});
  } else {
    h.update("-");
  }
  update_framed(h, body);
  return h.finish();
}

// Swaps the texts of `content` with `texts` (a plain text is one text; each text part
// one more), so that calling it twice puts them back.
void swap_texts(types::MessageContent& content, std::vector<std::string>& texts) {
  if (auto* text = std::get_if<std::string>(&content.value)) {
    // On the first call `texts` is empty, so the swap leaves an empty text in the message and the
    // real one in `texts`; the second call reverses that.
    if (texts.empty()) texts.emplace_back();
    std::swap(*text, texts.front());
    return;
  }
  auto* parts = std::get_if<std::vector<types::ContentPart>>(&content.value);
  if (parts == nullptr) return;
  std::size_t i = 0;
  for (auto& part : *parts) {
    auto* tp = std::get_if<types::TextPart>(&part);
    if (tp == nullptr) continue;
    if (texts.size() <= i) texts.emplace_back();
    std::swap(tp->text, texts[i++]);
  }
}

}  // namespace

Digest request_key(types::ChatCompletionRequest& request, std::string_view url,
                   std::optional<std::string_view> authorization) {
  return keyed("quellmir-cache-1", request, url, authorization);
}

std::optional<SimilarKey> similar_key(types::ChatCompletionRequest& request, std::string_view url,
                                      std::optional<std::string_view> authorization) {
  // Searches from the back, so the latest user message is found even when other roles follow it.
  const auto latest = std::find_if(request.messages.rbegin(), request.messages.rend(),
                                   [](const types::ChatMessage& m) { return m.role == types::Role::User; });
  if (latest == request.messages.rend()) return std::nullopt;
  SimilarKey out;
  // The text is copied before the swap below empties it.
  out.text = types::content_text(latest->content);
  if (out.text.empty()) return std::nullopt;
  std::vector<std::string> texts;
  swap_texts(latest->content, texts);
  out.context = keyed("quellmir-cache-similar-1", request, url, authorization);
  // Must follow keyed with the same `texts`, or the request would go on without its latest
  // question.
  swap_texts(latest->content, texts);
  return out;
}

}  // namespace quellmir::cache
