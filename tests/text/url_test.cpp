#include "text/url.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace quellmir::text {
namespace {

struct UrlCase {
  const char* name;
  std::string_view url;
  std::string_view shown;
  std::string_view host;
  std::string_view port;
};

const UrlCase kUrlCases[] = {
    {"Plain", "https://api.example.test/v1", "https://api.example.test/v1", "api.example.test", ""},
    {"UserAndPassword", "http://user:pass@127.0.0.1:19001/v1", "http://127.0.0.1:19001/v1",
     "127.0.0.1", "19001"},
    {"PasswordWithAt", "http://u:p@ss@h/v1", "http://h/v1", "h", ""},
    {"QueryAndFragment", "https://h/v1?api_key=k&x=1#frag", "https://h/v1", "h", ""},
    {"QueryWithoutPath", "https://h:8443?api_key=k", "https://h:8443", "h", "8443"},
    {"UserinfoWithoutPath", "https://token@h", "https://h", "h", ""},
    {"AtInThePathIsNoUserinfo", "http://h/models/@latest", "http://h/models/@latest", "h", ""},
    {"Ipv6", "http://u:p@[::1]:8081/v1/chat/completions", "http://[::1]:8081/v1/chat/completions",
     "[::1]", "8081"},
    {"Ipv6WithoutPort", "http://[::1]/v1", "http://[::1]/v1", "[::1]", ""},
    {"NoScheme", "u:p@localhost:8081/v1?k=1", "localhost:8081/v1", "localhost", "8081"},
};

class Url : public testing::TestWithParam<UrlCase> {};

TEST_P(Url, IsShownWithoutCredentialsAndSplit) {
  const auto& c = GetParam();
  EXPECT_EQ(redact_url(c.url), c.shown);
  const auto a = url_authority(c.url);
  EXPECT_EQ(a.host, c.host);
  EXPECT_EQ(a.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(Table, Url, testing::ValuesIn(kUrlCases), testing_support::CaseName{});

}  // namespace
}  // namespace quellmir::text
