// Which Host header values and which web origins the access policies let through.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "inbound/access.hpp"
#include "support/case_name.hpp"

namespace quellmir::http {
namespace {

struct HostCase {
  const char* name;
  const char* host;  // the Host header value
  bool allowed;      // under the default list
};

class DefaultHosts : public ::testing::TestWithParam<HostCase> {};

TEST_P(DefaultHosts, LoopbackFormsOnly) {
  // The list is read from a default ServerConfig instead of being repeated here, so a change to
  // the defaults is tested against the table below.
  auto policy = HostPolicy::parse(config::ServerConfig{}.allowed_hosts);
  ASSERT_TRUE(policy.has_value()) << policy.error();
  EXPECT_EQ(policy->allows(GetParam().host), GetParam().allowed);
  // The open policy gets every row too, and must admit even values that the default list refuses
  // as malformed, such as "[::1" or a port of 65536.
  EXPECT_TRUE(HostPolicy::any().allows(GetParam().host));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, DefaultHosts,
    ::testing::ValuesIn(std::vector<HostCase>{
        {"Localhost", "localhost", true},
        {"LocalhostWithPort", "localhost:8080", true},
        {"LocalhostUpperCase", "LOCALHOST:8080", true},
        {"LocalhostFinalDot", "localhost.:8080", true},
        {"V4Loopback", "127.0.0.1:8080", true},
        {"V4LoopbackNoPort", "127.0.0.1", true},
        {"OtherLoopbackAddress", "127.45.6.7:1", true},
        {"V6Loopback", "[::1]:8080", true},
        {"V6LoopbackLongForm", "[0:0:0:0:0:0:0:1]", true},
        {"RebindingName", "rebind.evil.example", false},
        {"RebindingNameWithPort", "rebind.evil.example:8080", false},
        {"LocalhostSubdomain", "localhost.evil.example", false},
        {"NameEndingInLocalhost", "evillocalhost", false},
        {"LanAddress", "192.168.1.10:8080", false},
        {"JustOutsideLoopback", "128.0.0.1", false},
        {"V6Other", "[::2]:8080", false},
        {"V4MappedLoopback", "[::ffff:127.0.0.1]", false},
        {"Empty", "", false},
        {"PortOnly", ":8080", false},
        {"BadPort", "localhost:80a", false},
        {"EmptyPort", "localhost:", false},
        {"PortTooLarge", "localhost:65536", false},
        {"UserInfo", "evil.example@localhost", false},
        {"UnclosedBracket", "[::1", false},
    }),
    testing_support::CaseName());

TEST(HostPolicy, EntriesWithPortsRangesAndTheBindAddress) {
  auto policy = HostPolicy::parse({"proxy.lan:8080", "10.1.0.0/16"});
  ASSERT_TRUE(policy.has_value()) << policy.error();
  // add() extends a policy that is already parsed. These addresses carry no port, so they match
  // below with ports 8080 and 1.
  policy->add("192.168.7.2");
  policy->add("[fd00::5]");
  for (const char* host : {"proxy.lan:8080", "PROXY.LAN:8080", "10.1.255.3", "10.1.0.0:9",
                           "192.168.7.2:8080", "[fd00::5]:1"}) {
    EXPECT_TRUE(policy->allows(host)) << host;
  }
  // The name without a port fails because its entry asks for 8080, and localhost fails because a
  // given list takes the place of the defaults.
  for (const char* host : {"proxy.lan", "proxy.lan:8081", "10.2.0.1", "192.168.7.3", "localhost",
                           "[fd00::6]"}) {
    EXPECT_FALSE(policy->allows(host)) << host;
  }
  auto everything = HostPolicy::parse({"*"});
  ASSERT_TRUE(everything.has_value());
  EXPECT_TRUE(everything->allows("rebind.evil.example"));
}

TEST(HostPolicy, UnreadableEntriesAreNamed) {
  for (const char* entry : {"", "10.0.0.0/33", "10.0.0.0/x", "name/8", "a b", "host:port",
                            "[::1", "[zz]", "http://localhost"}) {
    // The bad entry follows a good one: a single unreadable entry must fail the whole list, and
    // the error must name that entry, not its neighbour.
    const auto policy = HostPolicy::parse({"localhost", entry});
    ASSERT_FALSE(policy.has_value()) << entry;
    EXPECT_EQ(policy.error(), "invalid allowed host `" + std::string(entry) + "`");
  }
}

struct OriginCase {
  const char* name;
  const char* origin;  // the Origin header value
  bool allowed;        // under the default list
};

class DefaultOrigins : public ::testing::TestWithParam<OriginCase> {};

TEST_P(DefaultOrigins, LoopbackPagesAndEditorWebviews) {
  auto policy = OriginPolicy::parse(config::ServerConfig{}.cors_allowed_origins);
  ASSERT_TRUE(policy.has_value()) << policy.error();
  // A policy open to all would answer true for every row, so this is ruled out before the single
  // origins are tried.
  EXPECT_FALSE(policy->allows_any());
  EXPECT_EQ(policy->allows(GetParam().origin), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, DefaultOrigins,
    ::testing::ValuesIn(std::vector<OriginCase>{
        {"Localhost", "http://localhost", true},
        {"LocalhostAnyPort", "http://localhost:5173", true},
        {"V4Loopback", "http://127.0.0.1:3000", true},
        {"V6Loopback", "http://[::1]:3000", true},
        {"VscodeWebview", "vscode-webview://1a2b3c4d", true},
        {"ChromeExtension", "chrome-extension://abcdefghijklmnop", true},
        {"FirefoxExtension", "moz-extension://0a1b-2c3d", true},
        {"HttpsLocalhostIsAnotherOrigin", "https://localhost", false},
        {"OtherLoopbackAddress", "http://127.0.0.2", false},
        {"WebPage", "https://evil.example", false},
        {"LocalhostSubdomain", "http://localhost.evil.example", false},
        {"UserInfoTrick", "http://localhost:80@evil.example", false},
        {"PathTrick", "http://localhost/evil", false},
        {"OpaqueOrigin", "null", false},
        {"Empty", "", false},
    }),
    testing_support::CaseName());

TEST(OriginPolicy, ExactPortsWildcardAndRefusals) {
  auto policy = OriginPolicy::parse({"https://app.example:8443"});
  ASSERT_TRUE(policy.has_value()) << policy.error();
  EXPECT_TRUE(policy->allows("https://app.example:8443"));
  EXPECT_TRUE(policy->allows("HTTPS://APP.EXAMPLE:8443"));
  // Without a port, https means 443, which is not the 8443 of the entry. The next line has the
  // right port but the wrong scheme.
  EXPECT_FALSE(policy->allows("https://app.example"));
  EXPECT_FALSE(policy->allows("http://app.example:8443"));

  auto any = OriginPolicy::parse({"*"});
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(any->allows_any());
  EXPECT_TRUE(any->allows("https://evil.example"));

  // Each entry lacks one piece of an origin: the scheme, the scheme's name, the host, or a numeric
  // port.
  for (const char* entry : {"localhost", "://x", "http://", "http://x:port"}) {
    const auto bad = OriginPolicy::parse({entry});
    ASSERT_FALSE(bad.has_value()) << entry;
    EXPECT_EQ(bad.error(), "invalid allowed origin `" + std::string(entry) + "`");
  }
}

}  // namespace
}  // namespace quellmir::http
