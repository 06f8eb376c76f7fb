/*
 * Makes throwaway certificates by running openssl as a child process, and answers HTTP/1.1
 * requests over TLS on a background thread. TestPki creates two CAs and then signs its server
 * certificates with them; one of the resulting pairs is given to TlsUpstream. Its accept loop
 * starts a serve coroutine for each connection. They share one io_context run by a single thread,
 * so they never run in parallel; the counters are atomic because the test reads them from its own
 * thread.
 */
#include "support/tls_upstream.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/subprocess.hpp"

namespace quellmir::testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TestPki::TestPki() {
  const auto at = [&](const std::string& name) { return (dir_.path() / name).string(); };
  // EC keys: made in milliseconds, where RSA keys take a noticeable while.
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  // Both CAs must exist before leaf() is called, which reads their key and certificate files by
  // name. Only ca.pem becomes the trust anchor, so a chain signed by other-ca does not lead to it.
  for (const std::string ca : {"ca", "other-ca"}) {
    std::vector<std::string> args = {"req", "-x509"};
    args.insert(args.end(), ec_key.begin(), ec_key.end());
    args.insert(args.end(), {"-keyout", at(ca + ".key"), "-out", at(ca + ".pem"), "-days", "2", "-subj", "/CN=" + ca});
    openssl(args);
  }
  ca_ = at("ca.pem");
  valid_ = leaf("valid", "IP:127.0.0.1,DNS:localhost", "ca", 1);
  wrong_host_ = leaf("wrong-host", "DNS:elsewhere.invalid", "ca", 1);
  unknown_ca_ = leaf("unknown-ca", "IP:127.0.0.1,DNS:localhost", "other-ca", 1);
  expired_ = leaf("expired", "IP:127.0.0.1,DNS:localhost", "ca", -1);
}

void TestPki::openssl(const std::vector<std::string>& args) const {
  // The child sees PATH alone, so openssl settings in the environment of the test run do not reach
  // it.
  Subprocess p("/usr/bin/openssl", {.args = args, .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = dir_.path()});
  const auto status = p.wait(30s);
  // A timeout leaves status empty, and death by a signal leaves code empty, which also compares
  // unequal to 0; both count as failure.
  if (!status || status->code != 0) throw std::runtime_error("openssl failed: " + p.err());
}

// Works in three steps: key and signing request, extension file, signature. For "valid" this
// leaves valid.key, valid.csr, valid.ext and valid.pem in the folder.
TestPki::Pair TestPki::leaf(const std::string& name, const std::string& alt_names, const std::string& ca,
                            int days) const {
  const auto at = [&](const std::string& file) { return (dir_.path() / file).string(); };
  Pair out{.cert = at(name + ".pem"), .key = at(name + ".key")};
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", out.key.string(),
           "-out", at(name + ".csr"), "-subj", "/CN=" + name});
  // The alternative names are what clients match the host against. They are supplied at signing
  // time through this file, as the request does not contain them.
  dir_.write(name + ".ext", "subjectAltName=" + alt_names + "\n");
  openssl({"x509", "-req", "-in", at(name + ".csr"), "-CA", at(ca + ".pem"), "-CAkey", at(ca + ".key"),
           "-CAcreateserial", "-out", out.cert.string(), "-days", std::to_string(days), "-extfile",
           at(name + ".ext")});
  return out;
}

// The acceptor refers to io, so io is declared first and destroyed last.
struct TlsUpstream::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
};

namespace {

// The stream is taken by value and lives in the coroutine frame; requests is a reference and must
// outlive the coroutine.
asio::awaitable<void> serve(asio::ssl::stream<tcp::socket> s, std::atomic<std::size_t>& requests) {
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;  // the client refused the certificate
  asio::streambuf in;
  for (;;) {
    // Errors come back as values, so a client that closes the connection simply ends the loop.
    // head_end counts up to and including the blank line; the buffer may already hold bytes beyond
    // it.
    auto [ec, head_end] = co_await asio::async_read_until(s, in, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string head(static_cast<const char*>(in.data().data()), head_end);
    in.consume(head_end);
    const auto at = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
    // digits. Without the header the body counts as empty.
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    // Reads just the part not yet buffered: with a length of 10 and 4 bytes present, 6 more. The
    // body is then dropped so that the next head starts at the front.
    if (in.size() < length) {
      auto [rec, n] = co_await asio::async_read(s, in, asio::transfer_exactly(length - in.size()),
                                                asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
    }
    in.consume(length);
    // Counted before the answer is sent, so a client holding its answer finds its request
    // included.
    ++requests;
    const std::string body = R"({"tls":true})";
    const std::string answer =
        fmt::format("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: {}\r\n\r\n{}", body.size(), body);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

}  // namespace

TlsUpstream::TlsUpstream(const TestPki::Pair& identity) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(identity.cert.string());
  impl_->tls.use_private_key_file(identity.key.string(), asio::ssl::context::pem);
  impl_->acceptor.open(tcp::v4());
  impl_->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->acceptor.listen();
  // The port is known only after binding to port 0.
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(
      impl_->io,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await impl_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          // Counted before the handshake, so a client that rejects the certificate still adds one.
          ++connections_;
          asio::co_spawn(impl_->io, serve(asio::ssl::stream<tcp::socket>(std::move(s), impl_->tls), requests_),
                         asio::detached);
        }
      },
      asio::detached);
  // Started after the accept loop is queued, since run() returns at once when there is no work.
  // Clients can connect earlier, as the socket already listens.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsUpstream::~TlsUpstream() {
  // Makes run() return even with connections open; the thread must be joined before Impl is
  // destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

}  // namespace quellmir::testing_support
