#pragma once
// Secret detection: one multi-pattern pass (Hyperscan) tells which rules may match where;
// each such rule's own expression (RE2) then finds the exact value, which a check per
// rule keeps or drops (references, placeholders, documented example keys, low entropy).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quellmir::guard {

/// A rule of the user's own: an id for the reports and an expression whose first
/// capture group (or, without one, whole match) is the secret.
struct ExtraRule {
  std::string id;
  std::string regex;
};

/// Where a rule may have matched in a scanned text: the end offset of a prefilter match.
struct Hit {
  std::size_t end;
  std::uint32_t rule;
};

/// A confirmed secret inside a text.
struct Match {
  std::uint32_t rule;
  std::size_t begin;
  std::size_t end;
};

class Detector {
 public:
  /// Builds the built-in rules and `extra`; fails with a message naming a rule whose
  /// expression does not compile.
  static std::expected<Detector, std::string> create(const std::vector<ExtraRule>& extra,
                                                     std::vector<std::string> allow);
  Detector(Detector&&) noexcept;
  Detector& operator=(Detector&&) noexcept;
  ~Detector();

  /// One pass over `text`; appends where each rule may match, in order of end offset.
  /// Rules the prefilter cannot express are reported once at the end of the text.
  void prefilter(std::string_view text, std::vector<Hit>& hits) const;

  /// The secrets of rule `rule` in `text` (already decoded), checked and not allowed.
  void confirm(std::uint32_t rule, std::string_view text, std::vector<Match>& out) const;

  /// Whether a rule's matches can be long (a key block) or the prefilter cannot place
  /// them (an extra rule it cannot take): such a rule is run on whole strings.
  bool needs_whole_text(std::uint32_t rule) const;

  /// The id of a rule, as reports and metrics name it.
  std::string_view rule_id(std::uint32_t rule) const;
  std::size_t rule_count() const;

 private:
  struct Impl;
  explicit Detector(std::shared_ptr<const Impl> impl);
  static std::expected<std::shared_ptr<const Impl>, std::string> compile(const std::vector<ExtraRule>& extra,
                                                                         std::vector<std::string> allow);
  // Shared by detectors built from the same rules (see create()); scanning is safe
  // from any number of threads.
  std::shared_ptr<const Impl> impl_;
};

/// Whether `value` is a plausible secret for a generic `key = value` assignment: not
/// a reference, placeholder, identifier, UUID, hash or data URI, and of enough entropy
/// for its length. `key` is the name it is assigned to.
bool plausible_generic_secret(std::string_view key, std::string_view value);

}  // namespace quellmir::guard
