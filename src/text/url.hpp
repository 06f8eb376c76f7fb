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

/// A configured base URL, split once: requests append their path to its path and keep
/// its query at the end of their own. Its credentials never leave this record except as
/// the authorization value it builds.
class BaseUrl {
 public:
  BaseUrl() = default;
  /// Splits `url` (`scheme://[userinfo@]host[:port][/path][?query][#fragment]`); the
  /// fragment is dropped and the userinfo percent-decoded. Never fails: the outbound
  /// client judges the rest when a request is sent.
  static BaseUrl parse(std::string_view url);

  /// The URL for `path` (appended as is to the URL's path) with `query` (the request's
  /// own, with or without its '?'), followed by the URL's query.
  std::string join(std::string_view path, std::string_view query = {}) const;
  /// `Basic base64(userinfo)` when the URL holds userinfo.
  const std::optional<std::string>& basic_authorization() const noexcept { return basic_; }
  /// The URL without userinfo, query and fragment, as it may be shown.
  const std::string& shown() const noexcept { return base_; }

 private:
  std::string base_;   // scheme, host, port and path
  std::string query_;  // without '?'; empty when none
  std::optional<std::string> basic_;
};

/// The standard base64 form of `bytes`, with padding.
std::string base64(std::string_view bytes);

/// `url` without userinfo, query and fragment: the form that may appear in logs, error
/// texts and answers ("http://user:pw@h:1/v1?key=k" -> "http://h:1/v1").
std::string redact_url(std::string_view url);

}  // namespace quellmir::text
