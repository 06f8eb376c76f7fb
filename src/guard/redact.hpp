#pragma once
// The secrets in a request body bound for a remote API, and the body with each one
// replaced by its placeholder.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/detector.hpp"

namespace quellmir::guard {

/// One secret found: which rule, where (`messages[3].content`), its value and, when the
/// body was rewritten, the placeholder that stands for it. The value never goes to a log.
struct Finding {
  std::string rule;
  std::string where;
  std::string value;
  std::string placeholder;
};

struct ScanResult {
  std::vector<Finding> findings;
  /// The body with every secret replaced; set only when asked for and something was found.
  std::optional<std::string> body;
};

/// Makes the placeholder of a value.
using PlaceholderOf = std::function<std::string(std::string_view value)>;

/// Scans the string values of the JSON text `body` (escapes resolved; the values of
/// `name`, `role`, `model`, `type`, `id` and `tool_call_id` and `data:` URIs skipped).
/// A body that is not JSON is scanned as one text. With `placeholder_of`, the result
/// holds the body with each secret replaced by the placeholder it gives.
ScanResult scan_json(const Detector& detector, std::string_view body,
                     const PlaceholderOf* placeholder_of);

/// "github-token in messages[1].content, jwt in input": each finding's rule and place
/// once, in order, for the log and the refusal.
std::string describe(const std::vector<Finding>& findings);

}  // namespace quellmir::guard
