/*
 * Converts intent categories to their display names and back. The two directions keep separate
 * lists, a switch and a table, so a new category or changed spelling must be entered in both or
 * names stop round-tripping.
 */
#include "intent/intent.hpp"

#include <array>
#include <utility>

#include "text/case_map.hpp"

namespace quellmir::intent {

std::string_view category_name(IntentCategory category) noexcept {
  switch (category) {
    case IntentCategory::Shell: return "SHELL";
    case IntentCategory::SimpleCode: return "SIMPLE_CODE";
    case IntentCategory::Debug: return "DEBUG";
    case IntentCategory::Architecture: return "ARCHITECTURE";
    case IntentCategory::Exploration: return "EXPLORATION";
    case IntentCategory::Review: return "REVIEW";
    case IntentCategory::Meta: return "META";
    case IntentCategory::Vision: return "VISION";
    case IntentCategory::Unknown: return "UNKNOWN";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; with no
  // default label, compilers can warn about an unhandled category.
  return "UNKNOWN";
}

IntentCategory category_from_name(std::string_view name) {
  // Keys must be upper case, because the input is upper-cased before an exact comparison: "Debug"
  // becomes "DEBUG" and matches, while " debug" keeps its blank and yields Unknown.
  static constexpr std::array<std::pair<std::string_view, IntentCategory>, 9> kNames{{
      {"SHELL", IntentCategory::Shell},
      {"SIMPLE_CODE", IntentCategory::SimpleCode},
      {"SIMPLECODE", IntentCategory::SimpleCode},
      {"DEBUG", IntentCategory::Debug},
      {"ARCHITECTURE", IntentCategory::Architecture},
      {"EXPLORATION", IntentCategory::Exploration},
      {"REVIEW", IntentCategory::Review},
      {"META", IntentCategory::Meta},
      {"VISION", IntentCategory::Vision},
  }};
  const std::string upper = text::to_upper(name);
  for (const auto& [n, category] : kNames) {
    if (upper == n) return category;
  }
  return IntentCategory::Unknown;
}

}  // namespace quellmir::intent
