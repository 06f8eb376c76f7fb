// Reason phrases of statuses, and decoding answer bodies into text for messages and logs.

#include <array>
#include <cstdint>

#include "outbound/client.hpp"
#include "text/format.hpp"

namespace quellmir::http {

namespace {

// Changes only the 26 ASCII capitals, without consulting the locale, so bytes of 0x80 and above
// pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Strips spaces and tabs only, not line breaks. The result is a view into the caller's storage and
// must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// The charset parameter of a media type, lower-cased; empty when absent.
std::string charset_of(std::string_view content_type) {
  // Everything before the first semicolon is the media type itself and is skipped; with no
  // semicolon the loop never runs and the result is empty.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    // For the last parameter next is npos, and substr then takes all that remains.
    std::string_view param = trim(rest.substr(0, next));
    std::size_t eq = param.find('=');
    // The first charset parameter wins; a parameter without an equals sign is passed over.
    if (eq != std::string_view::npos && to_lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      // The size check keeps a value that is a single quote character from counting as both its
      // opening and closing quote.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return to_lower(value);
    }
    // next counts from the start of rest, which is pos + 1, hence the sum. In "a/b;x=1;charset=l1"
    // pos is 3 and next is 3, giving 7, the second semicolon.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

// Exact comparison against lower-case labels, so the caller must lower-case first, as charset_of
// does. ASCII and Latin-1 labels count as windows-1252 too; an empty label matches nothing.
bool is_windows_1252(std::string_view label) {
  static constexpr std::string_view kLabels[] = {
      "ansi_x3.4-1968", "ascii",      "cp1252",     "cp819",           "csisolatin1", "ibm819",
      "iso-8859-1",     "iso-ir-100", "iso8859-1",  "iso88591",        "iso_8859-1",  "iso_8859-1:1987",
      "l1",             "latin1",     "us-ascii",   "windows-1252",    "x-cp1252"};
  for (auto l : kLabels)
    if (l == label) return true;
  return false;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Maps each byte to one code point and cannot fail. Byte 0x80 becomes U+20AC, 0x81 has a zero
// entry and stays U+0081, and 0xE9 lies outside the table and stays U+00E9.
std::string decode_windows_1252(std::string_view in) {
  // 0x80..0x9F; zero where the byte maps to the C1 control of the same value.
  static constexpr std::array<std::uint16_t, 32> kHigh = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(in.size());
  // The loop variable is unsigned because a signed char would turn bytes from 0x80 up into huge
  // code points and miss the table range.
  for (unsigned char b : in) {
    std::uint32_t cp = b;
    if (b >= 0x80 && b <= 0x9F && kHigh[b - 0x80] != 0) cp = kHigh[b - 0x80];
    text::append_utf8(out, cp);
  }
  return out;
}

/// UTF-8 with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out += char(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    // lo and hi bound the second byte only. The narrowed ranges reject overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    // Stray continuation bytes and the leads C0, C1 and F5 to FF can start no sequence, so each is
    // replaced on its own.
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      unsigned char lim_lo = k == 0 ? lo : 0x80, lim_hi = k == 0 ? hi : 0xBF;
      // Input that ends inside a sequence fails here as well, before byte(j) would read past the
      // end.
      if (j >= n || byte(j) < lim_lo || byte(j) > lim_hi) {
        ok = false;
        break;
      }
    }
    if (ok) out.append(in.substr(i, need + 1));
    else out += kReplacement;
    // After a failure j is at the offending byte, which is examined again as a possible start. E2
    // 82 41 gives one U+FFFD and then "A". Since j is at least i + 1, the loop always advances.
    i = j;
  }
  return out;
}

}  // namespace

// A missing header, a missing charset and any label outside the windows-1252 list all fall back to
// UTF-8, where bad bytes become U+FFFD instead of an error.
std::string decode_text(std::string_view body, std::optional<std::string_view> content_type) {
  std::string charset = content_type ? charset_of(*content_type) : std::string();
  if (is_windows_1252(charset)) return decode_windows_1252(body);
  return decode_utf8(body);
}

// The views point at string literals, so they stay valid for the whole program.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Unlisted codes, such as 306 or 599, yield an empty view whose data() is null, so callers
    // must go by its size.
    default: return {};
  }
}

}  // namespace quellmir::http
