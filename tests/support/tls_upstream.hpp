#pragma once
// An https server on loopback for the client's TLS tests, and the certificates it
// needs, made at test time with the openssl command-line tool.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace quellmir::testing_support {

/// A test CA and server certificates it signed (one signed by an unrelated CA), each
/// a PEM certificate and key in a temporary folder.
class TestPki {
 public:
  /// Throws std::runtime_error when the openssl tool fails.
  TestPki();

  struct Pair {
    std::filesystem::path cert;
    std::filesystem::path key;
  };

  /// The trust anchor a client is given.
  const std::filesystem::path& ca() const { return ca_; }
  /// Names 127.0.0.1 and localhost.
  const Pair& valid() const { return valid_; }
  /// Names only elsewhere.invalid.
  const Pair& wrong_host() const { return wrong_host_; }
  /// Signed by a CA nobody trusts.
  const Pair& unknown_ca() const { return unknown_ca_; }
  /// Names 127.0.0.1, but its validity ended yesterday.
  const Pair& expired() const { return expired_; }

 private:
  void openssl(const std::vector<std::string>& args) const;
  Pair leaf(const std::string& name, const std::string& alt_names, const std::string& ca, int days) const;

  TempDir dir_;
  std::filesystem::path ca_;
  Pair valid_, wrong_host_, unknown_ca_, expired_;
};

/// An https server on 127.0.0.1 (port chosen by the kernel) that answers every request
/// with a small JSON body on a kept-alive connection.
class TlsUpstream {
 public:
  TlsUpstream(const TestPki::Pair& identity);
  ~TlsUpstream();
  TlsUpstream(const TlsUpstream&) = delete;
  TlsUpstream& operator=(const TlsUpstream&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::size_t connections() const noexcept { return connections_.load(); }
  std::size_t requests() const noexcept { return requests_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> requests_{0};
};

}  // namespace quellmir::testing_support
