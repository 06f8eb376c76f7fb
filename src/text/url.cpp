/*
 * Takes URLs apart by searching for delimiters, without validating them, and builds the strings
 * that requests and logs need. split cuts out scheme, authority and path as views into the
 * caller's text; url_authority and redact_url build on it, so what url_authority returns lives
 * only as long as that text. BaseUrl::parse does its own cutting, keeps query and userinfo too,
 * and stores owned strings that join later combines.
 */
#include "text/url.hpp"

#include <algorithm>
#include <cstdint>

namespace quellmir::text {

namespace {

struct Split {
  std::string_view scheme;     // without "://"
  std::string_view authority;  // without userinfo
  std::string_view path;       // up to the query or fragment
};

Split split(std::string_view url) {
  Split out;
  if (const auto colon = url.find("://"); colon != std::string_view::npos) {
    out.scheme = url.substr(0, colon);
    url.remove_prefix(colon + 3);
  }
  // The min turns npos (no delimiter found) into the full length, so the remove_prefix below stays
  // in range.
  const auto end = std::min(url.find_first_of("/?#"), url.size());
  out.authority = url.substr(0, end);
  // The last '@' ends the userinfo: a password may hold '@' of its own.
  if (const auto at = out.authority.rfind('@'); at != std::string_view::npos) {
    out.authority.remove_prefix(at + 1);
  }
  url.remove_prefix(end);
  out.path = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
  return out;
}

}  // namespace

UrlAuthority url_authority(std::string_view url) {
  const Split parts = split(url);
  UrlAuthority out{.scheme = parts.scheme, .host = parts.authority, .port = {}};
  const std::string_view a = parts.authority;
  // Only a colon after the last ']' starts a port: "[::1]:8080" gives "[::1]" and "8080", while in
  // "[::1]" the last colon lies inside the brackets and the host stays whole.
  const auto bracket = a.rfind(']');
  const auto colon = a.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    out.host = a.substr(0, colon);
    out.port = a.substr(colon + 1);
  }
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a '%' not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // With the loop's own step this passes all three characters, so a decoded byte is never
        // read again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the unsigned char casts, bytes from 0x80 up could sign-extend into their neighbours'
    // bits.
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += kDigits[n >> 6 & 63];
    out += kDigits[n & 63];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    // The missing bytes count as zero bits and '=' fills the group to four: "M" gives "TQ==", "Ma"
    // gives "TWE=".
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += left == 2 ? kDigits[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

BaseUrl BaseUrl::parse(std::string_view url) {
  BaseUrl out;
  // The fragment goes first, since a '?' after '#' belongs to it; the query goes next, so that a
  // "://" or '@' inside it cannot be taken for part of the authority.
  url = url.substr(0, std::min(url.find('#'), url.size()));
  const auto q = url.find('?');
  if (q != std::string_view::npos) {
    out.query_ = std::string(url.substr(q + 1));
    url = url.substr(0, q);
  }
  const auto scheme_end = url.find("://");
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(url.find('/', authority_start), url.size());
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  // The last '@' ends the userinfo: a password may hold '@' of its own.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    // Decoding comes after the cut at '@', so an escaped "%40" in a password never acts as the
    // separator: "u:p%40w@h" encodes "u:p@w".
    out.basic_ = "Basic " + base64(percent_decoded(authority.substr(0, at)));
    out.base_.append(url.substr(0, authority_start)).append(authority.substr(at + 1)).append(url.substr(authority_end));
  } else {
    out.base_ = std::string(url);
  }
  return out;
}

std::string BaseUrl::join(std::string_view path, std::string_view query) const {
  if (query.starts_with('?')) query.remove_prefix(1);
  std::string out;
  out.reserve(base_.size() + path.size() + query.size() + query_.size() + 2);
  out.append(base_).append(path);
  if (!query.empty() || !query_.empty()) out += '?';
  out.append(query);
  if (!query.empty() && !query_.empty()) out += '&';
  out.append(query_);
  return out;
}

std::string redact_url(std::string_view url) {
  const Split parts = split(url);
  std::string out;
  out.reserve(url.size());
  // A URL that begins with "://" has an empty scheme too, but keeps its separator.
  if (!parts.scheme.empty() || url.starts_with("://")) {
    out.append(parts.scheme);
    out += "://";
  }
  out.append(parts.authority);
  out.append(parts.path);
  return out;
}

}  // namespace quellmir::text
