// https against a loopback server with certificates made for the test: a chain the
// client trusts works and its connection is reused; any other fails while connecting.

#include "outbound/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "outbound/client_test_helpers.hpp"
#include "support/case_name.hpp"
#include "support/tls_upstream.hpp"

namespace quellmir::http {
namespace {

using namespace client_test;
using testing_support::TestPki;
using testing_support::TlsUpstream;

enum class Cert { Valid, WrongHost, UnknownCa, Expired };

struct TlsCase {
  const char* name;
  Cert cert;
  const char* host;
  /// Empty when the request succeeds; otherwise the last cause of its error.
  const char* failure;
};

class ClientTls : public ::testing::TestWithParam<TlsCase> {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }
  static std::unique_ptr<TestPki> pki_;
};

std::unique_ptr<TestPki> ClientTls::pki_;

TEST_P(ClientTls, VerifiesTheChainAndTheHost) {
  const TlsCase& c = GetParam();
  const TestPki::Pair& identity = c.cert == Cert::Valid       ? pki_->valid()
                                  : c.cert == Cert::WrongHost ? pki_->wrong_host()
                                  : c.cert == Cert::UnknownCa ? pki_->unknown_ca()
                                                              : pki_->expired();
  TlsUpstream upstream(identity);
  Runtime rt;
  Client client = make_client(rt, {.total_timeout = 5s, .connect_timeout = 5s, .extra_ca_file = pki_->ca().string()});
  const std::string url = fmt::format("https://{}:{}/v1/chat/completions", c.host, upstream.port());

  for (int round = 0; round < 2; ++round) {
    auto [resp, body] = rt.run(exchange(client, post(url)));
    if (std::string_view(c.failure).empty()) {
      ASSERT_TRUE(body.has_value()) << error::error_chain(body.error());
      EXPECT_EQ(resp->status(), 200u);
      EXPECT_EQ(*body, R"({"tls":true})");
      continue;
    }
    ASSERT_FALSE(resp.has_value());
    const error::HttpError& e = resp.error();
    EXPECT_EQ(e.message, "error sending request for url (" + url + ")");
    EXPECT_TRUE(e.is_connect);
    EXPECT_FALSE(e.is_timeout);
    ASSERT_FALSE(e.causes.empty());
    EXPECT_EQ(e.causes.back(), c.failure);
  }
  if (std::string_view(c.failure).empty()) {
    EXPECT_EQ(upstream.requests(), 2u);
    EXPECT_EQ(upstream.connections(), 1u);  // the TLS connection was pooled
  } else {
    EXPECT_EQ(upstream.requests(), 0u);
  }
}

// "localhost" comes from /etc/hosts; it is sent as SNI and checked as a DNS name.
INSTANTIATE_TEST_SUITE_P(
    Chains, ClientTls,
    ::testing::Values(TlsCase{"ValidByAddress", Cert::Valid, "127.0.0.1", ""},
                      TlsCase{"ValidByName", Cert::Valid, "localhost", ""},
                      TlsCase{"WrongHost", Cert::WrongHost, "127.0.0.1", "certificate verify failed (IP address mismatch)"},
                      TlsCase{"WrongHostByName", Cert::WrongHost, "localhost", "certificate verify failed (hostname mismatch)"},
                      TlsCase{"UnknownCa", Cert::UnknownCa, "127.0.0.1",
                              "certificate verify failed (unable to get local issuer certificate)"},
                      TlsCase{"Expired", Cert::Expired, "127.0.0.1", "certificate verify failed (certificate has expired)"}),
    testing_support::CaseName{});

}  // namespace
}  // namespace quellmir::http
