#pragma once
// Who may reach the server: the Host names it answers to (a guard against DNS
// rebinding) and the web origins whose pages may call it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quellmir::http {

/// Host header values the server answers. Entries: "*" (any host), a name
/// ("localhost", compared without regard to case), an IPv4 address or range
/// ("127.0.0.0/8"), an IPv6 address in brackets ("[::1]"); each optionally followed by
/// ":port", without which any port matches.
class HostPolicy {
 public:
  /// Reads the entries; the error names the first entry that is none of the forms above.
  static std::expected<HostPolicy, std::string> parse(const std::vector<std::string>& entries);
  /// Returns a policy that allows every host.
  static HostPolicy any();
  /// Allows `host` (written as in a Host header, without a port) with any port as well.
  void add(std::string_view host);
  /// Tells whether a Host header value (host, optionally ":port") is allowed.
  bool allows(std::string_view host_header) const;

 private:
  struct Entry {
    enum class Kind { Name, V4, V6 } kind;
    std::string name;
    std::uint32_t v4 = 0;
    unsigned prefix = 32;
    unsigned char v6[16] = {};
    int port = -1;  // -1: any
  };
  bool any_ = false;
  std::vector<Entry> entries_;
  static std::expected<Entry, std::string> entry_of(std::string_view text);
  static bool matches(const Entry& entry, std::string_view host, int port);
};

/// Origins allowed by the cross-origin layer. Entries: "*" (any origin, answered as "*"),
/// "scheme://host" (that host with any port), "scheme://host:port", "scheme://*" (any
/// origin of that scheme). Scheme and host compare without regard to case.
class OriginPolicy {
 public:
  /// Reads the entries; the error names the first entry that is none of the forms above.
  static std::expected<OriginPolicy, std::string> parse(const std::vector<std::string>& entries);
  /// Returns a policy that allows every origin, answered as "*".
  static OriginPolicy any();
  /// Tells whether every origin is allowed (and answered as "*").
  bool allows_any() const { return any_; }
  /// Tells whether an Origin header value is allowed.
  bool allows(std::string_view origin) const;

 private:
  struct Entry {
    std::string scheme;
    std::string host;  // empty: any host
    int port = -1;     // -1: any
  };
  bool any_ = false;
  std::vector<Entry> entries_;
};

}  // namespace quellmir::http
