/*
 * Decides whether a chat-completion request can be taken in and turns its body into the request
 * record. The checks run in a fixed order, content type, size, then parsing, and the first that
 * fails gives a plain-text refusal instead of the request. The media type is checked by cutting
 * pieces off the front of a string view, so the header text is not copied. Nothing here keeps
 * state between calls.
 */
#include "server/intake.hpp"

#include <algorithm>

#include "types/json.hpp"

namespace quellmir::server {

static_assert(http::kBodySpare >= types::kReadPadding, "request bodies are read in place");

namespace {

// Separators such as '/', ';', '=', quotes and blanks are not in the set, so token_length stops at
// them and the callers can look at the character that ended the token.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Length of the token at the front of `s`.
std::size_t token_length(std::string_view s) {
  return static_cast<std::size_t>(std::find_if_not(s.begin(), s.end(), is_tchar) - s.begin());
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes no end for `b` and would otherwise read
  // past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Parameters after the media type: `; name=value` pairs, the value a token or a quoted
// string.
bool valid_parameters(std::string_view s) {
  for (;;) {
    skip_blanks(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skip_blanks(s);
    // A trailing ';' with nothing after it is accepted.
    if (s.empty()) return true;
    const std::size_t name = token_length(s);
    // The size test must come before s[name], which would be out of range when the name runs to
    // the end. No blanks are allowed around '='.
    if (name == 0 || name == s.size() || s[name] != '=') return false;
    s.remove_prefix(name + 1);
    if (!s.empty() && s.front() == '"') {
      std::size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        // Skips the escaped character, so in "a\"b" the inner quote does not end the string. A
        // backslash at the very end moves i past the size, which the >= below catches as
        // unterminated.
        if (s[i] == '\\') ++i;
      }
      if (i >= s.size()) return false;
      s.remove_prefix(i + 1);
    } else {
      const std::size_t value = token_length(s);
      if (value == 0) return false;
      s.remove_prefix(value);
    }
  }
}

bool visible(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u <= 126) || u == '\t';
  });
}

http::Response refusal(unsigned status, std::string body) {
  return http::Response{.status = status,
                        .headers = {{"content-type", "text/plain; charset=utf-8"}},
                        .body = std::move(body)};
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  const std::size_t type = token_length(value);
  if (type == 0 || type == value.size() || value[type] != '/') return false;
  if (!iequals(value.substr(0, type), "application")) return false;
  value.remove_prefix(type + 1);
  const std::size_t sub_len = token_length(value);
  if (sub_len == 0) return false;
  const std::string_view subtype = value.substr(0, sub_len);
  if (!valid_parameters(value.substr(sub_len))) return false;
  if (iequals(subtype, "json")) return true;
  // The suffix is what follows the first '+'.
  const std::size_t plus = subtype.find('+');
  // `vnd.api+json` passes with the suffix `json`; `a+b+json` does not, as its suffix reads
  // `b+json`.
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

std::optional<std::string> visible_header_text(std::optional<std::string_view> value) {
  if (!value || !visible(*value)) return std::nullopt;
  return std::string(*value);
}

bool bypass_requested(std::optional<std::string_view> value) {
  return value && visible(*value) && iequals(*value, "true");
}

http::Response body_too_large_refusal() {
  return refusal(413, "Failed to buffer the request body: length limit exceeded");
}

std::expected<types::ChatCompletionRequest, http::Response> take_chat_request(const http::Request& req) {
  const auto content_type = req.header("content-type");
  if (!content_type || !visible(*content_type) || !is_json_content_type(*content_type)) {
    return std::unexpected(refusal(415, "Expected request with `Content-Type: application/json`"));
  }
  // Comes before the parse, so an oversized body is never handed to the parser. With a wrong
  // content type as well, the answer is 415, not 413.
  if (req.body_too_large) {
    return std::unexpected(body_too_large_refusal());
  }
  auto request = types::read_request(req.body);
  if (!request) {
    const auto& e = request.error();
    return std::unexpected(
        e.syntax ? refusal(400, "Failed to parse the request body as JSON: " + e.display())
                 : refusal(422, "Failed to deserialize the JSON body into the target type: " +
                                    e.display()));
  }
  return std::move(*request);
}

}  // namespace quellmir::server
