#include "text/url.hpp"

#include <algorithm>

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
  const auto bracket = a.rfind(']');
  const auto colon = a.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    out.host = a.substr(0, colon);
    out.port = a.substr(colon + 1);
  }
  return out;
}

std::string redact_url(std::string_view url) {
  const Split parts = split(url);
  std::string out;
  out.reserve(url.size());
  if (!parts.scheme.empty() || url.starts_with("://")) {
    out.append(parts.scheme);
    out += "://";
  }
  out.append(parts.authority);
  out.append(parts.path);
  return out;
}

}  // namespace quellmir::text
