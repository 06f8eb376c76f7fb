#pragma once
// The secret guard as the server uses it: every request bound for a remote API is
// scanned and, by `secrets.action`, redacted, refused or reported; answers get their
// placeholders back.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "guard/detector.hpp"
#include "guard/restore.hpp"
#include "guard/vault.hpp"
#include "inbound/server.hpp"
#include "outbound/client.hpp"

namespace quellmir::server {

class SecretGuard {
 public:
  enum class Action : std::uint8_t { Redact, Block, Report, Off };

  /// Null when `secrets.action` is off; fails on an extra rule that does not compile.
  static std::expected<std::shared_ptr<SecretGuard>, error::ConfigError> create(
      const config::SecretsConfig& config);

  /// What guarding one request decided.
  struct Outcome {
    /// The 400 answer of a refused request (`block`).
    std::optional<http::Response> refusal;
    /// Set when the answer is to have its placeholders restored.
    std::optional<std::uint64_t> restore_scope;
  };

  /// Scans `out.body` (a request to a remote API) and acts on what it finds: `redact`
  /// rewrites the body, `block` gives the refusal, `report` leaves it. Logs one line and
  /// counts per finding; never logs a value. `bypass`: the client asked for the bypass.
  Outcome check(http::OutboundRequest& out, const std::optional<std::string>& authorization,
                bool bypass);

  /// `body` with the placeholders of `scope` restored; unchanged when it holds none.
  void restore(std::uint64_t scope, std::string& body);

  /// A restorer for an event stream answering a request of `scope`.
  std::unique_ptr<guard::StreamRestorer> stream_restorer(std::uint64_t scope);

  /// Restorations of a stream, counted when it ends.
  void count_restored(std::uint64_t n) { restored_.fetch_add(n, std::memory_order_relaxed); }

  /// `quellmir_secrets_total{rule,action}` and `quellmir_secrets_restored_total`.
  void render_metrics(std::string& out) const;

  const guard::Vault& vault() const { return vault_; }

 private:
  SecretGuard(const config::SecretsConfig& config, guard::Detector detector);
  void count(std::string_view rule);

  Action action_;
  bool restore_;
  bool scan_bypass_;
  guard::Detector detector_;
  guard::Vault vault_;
  // One counter per rule of the detector, for this guard's action.
  std::vector<std::atomic<std::uint64_t>> found_;
  std::atomic<std::uint64_t> restored_{0};
};

struct AppState;

/// The guard's decision on a request bound for a remote API (nothing to do when the
/// guard is off).
SecretGuard::Outcome guard_outbound(const AppState& state, http::OutboundRequest& out,
                                    const std::optional<std::string>& authorization, bool bypass);

}  // namespace quellmir::server
