#pragma once
// A readable form of a classification, so failed comparisons say what differs.

#include <string>

#include <fmt/format.h>

#include "intent/intent.hpp"

namespace quellmir::pipeline::test_text {

/// `DEBUG 0.85 "stack trace" sub=-`; floats in their shortest form, so equal texts mean
/// equal values.
inline std::string verdict_text(const intent::IntentClassification& c) {
  return fmt::format("{} {} \"{}\" sub={}", intent::category_name(c.intent), c.confidence, c.reasoning,
                     c.sub_intent ? "\"" + *c.sub_intent + "\"" : std::string("-"));
}

}  // namespace quellmir::pipeline::test_text
