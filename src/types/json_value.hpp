#pragma once
// A generic JSON value, for the parts of the wire format that are not fixed
// (tool parameter schemas) and for lenient reading of model answers.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quellmir::types {

struct JsonValue;

/// Object members sorted by key bytes, each key once (the last duplicate wins).
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;
using JsonArray = std::vector<JsonValue>;

struct JsonValue {
  /// Integers that fit 64 bits are held as integers, every other number as a double.
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, JsonArray,
               JsonObject>
      value = nullptr;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  const std::string* as_string() const { return std::get_if<std::string>(&value); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&value); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&value); }
  bool is_number() const {
    return std::holds_alternative<std::int64_t>(value) ||
           std::holds_alternative<std::uint64_t>(value) || std::holds_alternative<double>(value);
  }
  /// The number as a double; 0 for other types.
  double number() const;
  /// The member `key` of an object; null for other types or a missing key.
  const JsonValue* find(std::string_view key) const;

  bool operator==(const JsonValue&) const = default;
};

}  // namespace quellmir::types
