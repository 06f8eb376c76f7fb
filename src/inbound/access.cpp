/*
 * Parses the configured lists of allowed hosts and origins, then tests request header values
 * against them. Both policies cut entries and headers with split_host_port, where port -1 means
 * none was given and -2 means malformed. Host entries become a masked IPv4 number, IPv6 bytes or a
 * name, so addresses compare by value; origins compare as text. A policy with neither "*" nor a
 * matching entry refuses.
 */
#include "inbound/access.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "text/case_map.hpp"

namespace quellmir::http {

namespace {

// "" -> -1 (no port); decimal 0..65535 -> the port; anything else -> -2.
int port_of(std::string_view s) {
  if (s.empty()) return -1;
  // Five digits at most keep `value` within 99999, so it can't overflow; "70000" gets through the
  // loop and is refused by the final range check.
  if (s.size() > 5) return -2;
  int value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return -2;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? value : -2;
}

struct HostPort {
  std::string_view host;  // brackets kept for IPv6
  int port = -1;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; a malformed port gives port -2.
HostPort split_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return {text, -2};
    const auto rest = text.substr(close + 1);
    if (rest.empty()) return {text, -1};
    // Refuses "[::1]x" and "[::1]:", where something other than a port follows the bracket.
    if (rest.front() != ':' || rest.size() == 1) return {text, -2};
    return {text.substr(0, close + 1), port_of(rest.substr(1))};
  }
  // The last colon splits, so a bare "::1" becomes host ":" with port 1, which entry_of then
  // rejects because ":" is no address or name.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {text, -1};
  const auto port = text.substr(colon + 1);
  // port_of reads an empty string as no port, so "host:" has to be caught here.
  return {text.substr(0, colon), port.empty() ? -2 : port_of(port)};
}

bool parse_v4(std::string_view text, std::uint32_t& out) {
  if (text.size() > 15) return false;
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  const std::string s(text);
  in_addr addr{};
  if (::inet_pton(AF_INET, s.c_str(), &addr) != 1) return false;
  // Host byte order puts the first octet in the top bits, where the prefix masks expect it.
  out = ntohl(addr.s_addr);
  return true;
}

// "[v6]" only.
bool parse_v6(std::string_view text, unsigned char (&out)[16]) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  const std::string s(text.substr(1, text.size() - 2));
  return ::inet_pton(AF_INET6, s.c_str(), out) == 1;
}

// Letters, digits, '-', '.' and '_': what a host name in a Host header can hold.
bool is_host_name(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "localhost." names the same host as "localhost".
std::string_view without_final_dot(std::string_view s) {
  if (s.size() > 1 && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<HostPolicy::Entry, std::string> HostPolicy::entry_of(std::string_view text) {
  const auto bad = [&] { return std::unexpected(fmt::format("invalid allowed host `{}`", text)); };
  auto slash = text.find('/');
  std::string_view address = text;
  unsigned prefix = 32;
  int port = -1;
  if (slash != std::string_view::npos) {
    // port_of serves as a plain number reader here: an empty prefix gives -1 and a non-numeric one
    // -2, both refused along with anything above 32.
    const int bits = port_of(text.substr(slash + 1));
    if (bits < 0 || bits > 32) return bad();
    prefix = static_cast<unsigned>(bits);
    address = text.substr(0, slash);
  } else {
    const auto split = split_host_port(text);
    if (split.port == -2) return bad();
    address = split.host;
    port = split.port;
  }
  Entry e{.kind = Entry::Kind::V4, .prefix = prefix, .port = port};
  if (parse_v4(address, e.v4)) {
    if (prefix < 32) e.v4 &= prefix == 0 ? 0u : ~0u << (32 - prefix);
    return e;
  }
  if (slash != std::string_view::npos) return bad();
  if (parse_v6(address, e.v6)) {
    e.kind = Entry::Kind::V6;
    return e;
  }
  if (!is_host_name(address)) return bad();
  e.kind = Entry::Kind::Name;
  e.name = std::string(without_final_dot(address));
  return e;
}

std::expected<HostPolicy, std::string> HostPolicy::parse(const std::vector<std::string>& entries) {
  HostPolicy policy;
  for (const auto& text : entries) {
    if (text == "*") {
      // Parsing goes on, so a malformed entry after "*" is still an error.
      policy.any_ = true;
      continue;
    }
    auto e = entry_of(text);
    if (!e) return std::unexpected(std::move(e.error()));
    policy.entries_.push_back(std::move(*e));
  }
  return policy;
}

HostPolicy HostPolicy::any() {
  HostPolicy policy;
  policy.any_ = true;
  return policy;
}

void HostPolicy::add(std::string_view host) {
  // Text that entry_of rejects is ignored and leaves the policy as it was.
  if (auto e = entry_of(host)) entries_.push_back(std::move(*e));
}

bool HostPolicy::matches(const Entry& entry, std::string_view host, int port) {
  // A header without a port has -1 here, so an entry with a port doesn't match it; no default port
  // is filled in.
  if (entry.port >= 0 && entry.port != port) return false;
  switch (entry.kind) {
    case Entry::Kind::Name:
      return text::ascii_iequals(entry.name, without_final_dot(host));
    case Entry::Kind::V4: {
      std::uint32_t v4 = 0;
      if (!parse_v4(host, v4)) return false;
      const std::uint32_t mask = entry.prefix == 0 ? 0u : ~0u << (32 - entry.prefix);
      return (v4 & mask) == entry.v4;
    }
    case Entry::Kind::V6: {
      unsigned char v6[16];
      // Comparing the parsed bytes makes "[::1]" equal to "[0:0:0:0:0:0:0:1]".
      return parse_v6(host, v6) && std::memcmp(v6, entry.v6, sizeof v6) == 0;
    }
  }
  return false;
}

bool HostPolicy::allows(std::string_view host_header) const {
  if (any_) return true;
  const auto split = split_host_port(host_header);
  if (split.port == -2 || split.host.empty()) return false;
  for (const auto& entry : entries_) {
    if (matches(entry, split.host, split.port)) return true;
  }
  return false;
}

std::expected<OriginPolicy, std::string> OriginPolicy::parse(
    const std::vector<std::string>& entries) {
  OriginPolicy policy;
  for (const auto& text : entries) {
    if (text == "*") {
      policy.any_ = true;
      continue;
    }
    const auto bad = [&] {
      return std::unexpected(fmt::format("invalid allowed origin `{}`", text));
    };
    const auto sep = text.find("://");
    if (sep == std::string::npos || sep == 0) return bad();
    Entry e{.scheme = text.substr(0, sep)};
    const std::string_view rest = std::string_view(text).substr(sep + 3);
    // "*" leaves `host` empty, which allows() reads as any host; that is why an empty host in any
    // other entry must be refused.
    if (rest != "*") {
      const auto split = split_host_port(rest);
      if (split.port == -2 || split.host.empty()) return bad();
      e.host = split.host;
      e.port = split.port;
    }
    policy.entries_.push_back(std::move(e));
  }
  return policy;
}

OriginPolicy OriginPolicy::any() {
  OriginPolicy policy;
  policy.any_ = true;
  return policy;
}

bool OriginPolicy::allows(std::string_view origin) const {
  if (any_) return true;
  const auto sep = origin.find("://");
  // An opaque origin, sent as "null", has no "://" and is refused here.
  if (sep == std::string_view::npos || sep == 0) return false;
  const auto scheme = origin.substr(0, sep);
  const auto split = split_host_port(origin.substr(sep + 3));
  if (split.port == -2 || split.host.empty()) return false;
  for (const auto& e : entries_) {
    if (!text::ascii_iequals(e.scheme, scheme)) continue;
    if (e.host.empty()) return true;
    if (!text::ascii_iequals(e.host, split.host)) continue;
    // On a port mismatch the loop goes on, as another entry may list the same host with a
    // different port.
    if (e.port < 0 || e.port == split.port) return true;
  }
  return false;
}

}  // namespace quellmir::http
