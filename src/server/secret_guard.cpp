/*
 * Looks for secrets in the body of a request bound for a remote API and, by the configured action,
 * swaps them for placeholders, refuses the request or only logs them. guard_outbound leads to
 * check, whose Outcome carries either a refusal to answer with or a scope for the way back. That
 * scope links the two directions: check remembers placeholder and value pairs in the vault under
 * it, and restore or stream_restorer looks them up with the same number. The counters are relaxed
 * atomics, so counting takes no lock.
 */
#include "server/secret_guard.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "guard/redact.hpp"
#include "log/log.hpp"
#include "server/metrics.hpp"
#include "server/state.hpp"
#include "text/format.hpp"

namespace quellmir::server {

namespace {

constexpr std::string_view kTarget = "quellmir::guard";

// Any name not listed here gives Redact, so an unknown setting still has requests scanned and
// rewritten.
SecretGuard::Action action_of(std::string_view name) {
  if (name == "block") return SecretGuard::Action::Block;
  if (name == "report") return SecretGuard::Action::Report;
  if (name == "off") return SecretGuard::Action::Off;
  return SecretGuard::Action::Redact;
}

std::string_view action_name(SecretGuard::Action a) {
  switch (a) {
    case SecretGuard::Action::Redact: return "redact";
    case SecretGuard::Action::Block: return "block";
    case SecretGuard::Action::Report: return "report";
    case SecretGuard::Action::Off: return "off";
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<SecretGuard>, error::ConfigError> SecretGuard::create(
    const config::SecretsConfig& config) {
  // This is a success that holds a null pointer, so a caller tests for the error first and for
  // null second; guard_outbound takes null as nothing to do.
  if (action_of(config.action) == Action::Off) return nullptr;
  std::vector<guard::ExtraRule> extra;
  for (const auto& r : config.extra_rules) extra.push_back({r.id, r.regex});
  auto detector = guard::Detector::create(extra, config.allow);
  if (!detector) return std::unexpected(error::ConfigError::validation("Invalid " + detector.error()));
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  return std::shared_ptr<SecretGuard>(new SecretGuard(config, std::move(*detector)));
}

// found_ is sized from the member detector_, because the parameter has been moved from by then.
// This relies on detector_ being declared before found_ in the class. The vector keeps this size
// for good, as atomics cannot be moved to new storage.
SecretGuard::SecretGuard(const config::SecretsConfig& config, guard::Detector detector)
    : action_(action_of(config.action)),
      restore_(config.restore),
      scan_bypass_(config.scan_bypass),
      detector_(std::move(detector)),
      vault_(guard::Vault::random_key(), std::chrono::seconds(std::min<std::uint64_t>(config.restore_ttl_secs, 1ull << 40)),
             static_cast<std::size_t>(config.restore_max_entries)),
      found_(detector_.rule_count()) {}

// The first rule with a matching id takes the count, and an id no rule has is ignored. With rules
// a, b, b, each find of b adds to found_[1] while found_[2] stays 0; render_metrics adds the two
// up again.
void SecretGuard::count(std::string_view rule) {
  for (std::size_t i = 0; i < detector_.rule_count(); ++i) {
    if (detector_.rule_id(static_cast<std::uint32_t>(i)) == rule) {
      found_[i].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

SecretGuard::Outcome SecretGuard::check(http::OutboundRequest& out,
                                        const std::optional<std::string>& authorization,
                                        bool bypass) {
  Outcome outcome;
  // Without scan_bypass_, a bypassing request goes out unscanned, and the empty Outcome means
  // neither a refusal nor restoring.
  if (bypass && !scan_bypass_) return outcome;
  const std::uint64_t scope =
      vault_.scope_of(authorization ? std::optional<std::string_view>(*authorization) : std::nullopt);
  const bool redact = action_ == Action::Redact;
  guard::PlaceholderOf placeholder = [&](std::string_view value) { return vault_.placeholder(scope, value); };
  // Only Redact hands the scan a source of placeholders. Block and Report pass null and use just
  // the findings.
  guard::ScanResult scan = guard::scan_json(detector_, out.body, redact ? &placeholder : nullptr);
  // This has to stand before the early return below: a request with no findings may still get an
  // answer that repeats placeholders the vault holds from an earlier request of the same scope.
  if (redact && restore_ && (!scan.findings.empty() || vault_.holds(scope))) outcome.restore_scope = scope;
  if (scan.findings.empty()) return outcome;
  for (const auto& f : scan.findings) count(f.rule);
  const std::string where = guard::describe(scan.findings);
  std::vector<std::string_view> rule_list;
  std::vector<std::string_view> place_list;
  for (const auto& f : scan.findings) {
    // The log names each rule and place once, while the counters above took every finding: three
    // finds of one rule add 3 but show one name.
    if (std::find(rule_list.begin(), rule_list.end(), f.rule) == rule_list.end()) rule_list.push_back(f.rule);
    if (std::find(place_list.begin(), place_list.end(), f.where) == place_list.end()) {
      place_list.push_back(f.where);
    }
  }
  const std::string rules = fmt::format("{}", fmt::join(rule_list, ", "));
  const std::string places = fmt::format("{}", fmt::join(place_list, ", "));
  switch (action_) {
    case Action::Redact:
      // The pairs are stored before check returns, so they are in the vault by the time an answer
      // to this request can arrive.
      if (restore_) {
        for (const auto& f : scan.findings) vault_.remember(scope, f.placeholder, f.value);
      }
      out.body = std::move(*scan.body);
      QLOG_INFO(kTarget, "Secrets redacted: {} ({})", rules, text::log_text(places));
      break;
    case Action::Report:
      QLOG_INFO(kTarget, "Secrets reported, sent unchanged: {} ({})", rules, text::log_text(places));
      break;
    case Action::Block: {
      QLOG_INFO(kTarget, "Secrets blocked: {} ({})", rules, text::log_text(places));
      // The literal opens two objects and stops before the message value, which append_json_string
      // writes with the needed escapes; the two braces added after it close both objects.
      std::string body = R"({"error":{"code":"SECRET_DETECTED","message":)";
      text::append_json_string(
          body, fmt::format("The request holds a secret ({}); it was not sent", where));
      body += "}}";
      http::Response res;
      res.status = 400;
      res.headers = {{"content-type", "application/json"}};
      res.body = std::move(body);
      outcome.refusal = std::move(res);
      break;
    }
    case Action::Off: break;
  }
  return outcome;
}

void SecretGuard::restore(std::uint64_t scope, std::string& body) {
  std::uint64_t n = 0;
  auto restored = guard::restore_body(
      body, [&](std::string_view p) { return vault_.recall(scope, p); }, n);
  // With no result, both the body and the restored counter stay as they were.
  if (!restored) return;
  body = std::move(*restored);
  count_restored(n);
}

// Nothing is counted here: whoever runs the stream passes its number of restorations to
// count_restored at the end, whereas restore counts by itself.
std::unique_ptr<guard::StreamRestorer> SecretGuard::stream_restorer(std::uint64_t scope) {
  // The guard outlives every stream: the server state holds it until serving ends.
  return std::make_unique<guard::StreamRestorer>(
      [this, scope](std::string_view p) { return vault_.recall(scope, p); });
}

void SecretGuard::render_metrics(std::string& out) const {
  out += "# HELP quellmir_secrets_total Secrets found in requests to remote APIs, by rule and action.\n";
  out += "# TYPE quellmir_secrets_total counter\n";
  // Rules that share an id (two forms of one detector) are added up.
  std::vector<std::pair<std::string_view, std::uint64_t>> sums;
  for (std::size_t i = 0; i < found_.size(); ++i) {
    const auto id = detector_.rule_id(static_cast<std::uint32_t>(i));
    const auto n = found_[i].load(std::memory_order_relaxed);
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == id; });
    if (it == sums.end()) {
      sums.emplace_back(id, n);
    } else {
      it->second += n;
    }
  }
  // Rules with no finds are written too, with 0. The action label is the same on every line, since
  // a guard keeps one action for life.
  for (const auto& [id, n] : sums) {
    out += fmt::format("quellmir_secrets_total{{rule=\"{}\",action=\"{}\"}} {}\n", escape_label(id),
                       action_name(action_), n);
  }
  out += "# HELP quellmir_secrets_restored_total Placeholders turned back into values in answers.\n";
  out += "# TYPE quellmir_secrets_restored_total counter\n";
  out += fmt::format("quellmir_secrets_restored_total {}\n", restored_.load(std::memory_order_relaxed));
}

// Call this before sending, since redaction rewrites `out` in place.
SecretGuard::Outcome guard_outbound(const AppState& state, http::OutboundRequest& out,
                                    const std::optional<std::string>& authorization, bool bypass) {
  if (!state.secrets) return {};
  return state.secrets->check(out, authorization, bypass);
}

}  // namespace quellmir::server
