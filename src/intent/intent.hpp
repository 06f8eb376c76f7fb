#pragma once
// The intent vocabulary: the nine categories a request can be given, and the verdict
// of a classifier.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellmir::intent {

/// What kind of help the user wants. Declaration order is part of the contract.
enum class IntentCategory : std::uint8_t {
  Shell,         ///< file operations, searches, listings, basic scripting
  SimpleCode,    ///< one-liner fixes, syntax questions, regex help, small changes
  Debug,         ///< error logs, stack traces, debugging help
  Architecture,  ///< design discussions, refactoring plans, new features
  Exploration,   ///< how code works, where things are defined
  Review,        ///< code review, security audit, performance analysis
  Meta,          ///< questions about the assistant itself
  Vision,        ///< the user refers to an image, screenshot or diagram
  Unknown,       ///< no category could be determined
};

/// The display name: "SHELL", "SIMPLE_CODE", …, "UNKNOWN".
std::string_view category_name(IntentCategory category) noexcept;

/// The category whose display name equals `name` after full Unicode upper-casing;
/// "SIMPLECODE" also names SimpleCode. Anything else, "UNKNOWN" included, is Unknown.
IntentCategory category_from_name(std::string_view name);

/// A classifier's verdict.
struct IntentClassification {
  IntentCategory intent = IntentCategory::Unknown;
  /// Not clamped: a model may return any number, NaN included.
  float confidence = 0.0f;
  std::string reasoning;
  std::optional<std::string> sub_intent;

  bool operator==(const IntentClassification&) const = default;
};

}  // namespace quellmir::intent
