#pragma once
// The parts of a configured URL, and the form in which a URL may be shown.

#include <optional>
#include <string>
#include <string_view>

namespace quellmir::text {

/// The authority of a URL `scheme://[userinfo@]host[:port]/…`, split. Views into the URL.
struct UrlAuthority {
  std::string_view scheme;  // empty when the URL names none
  std::string_view host;    // an IPv6 literal keeps its brackets
  std::string_view port;    // empty when the URL names none
};

/// Splits the authority of `url`; the scheme part may be missing ("host:port/path").
UrlAuthority url_authority(std::string_view url);

/// `url` without userinfo, query and fragment: the form that may appear in logs, error
/// texts and answers ("http://user:pw@h:1/v1?key=k" -> "http://h:1/v1").
std::string redact_url(std::string_view url);

}  // namespace quellmir::text
