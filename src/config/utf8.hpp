#pragma once
// Character checks for configuration text: UTF-8 well-formedness and control characters.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quellmir::config {

/// Where a text stops being valid UTF-8: byte offset, and 1-based line and column
/// (the column counts characters).
struct Utf8Fault {
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 1;
};

/// The first byte at which `text` is not well-formed UTF-8 (overlong forms, surrogates
/// and code points beyond U+10FFFF included), or nullopt when all of it is.
std::optional<Utf8Fault> first_invalid_utf8(std::string_view text);

/// The first control character a YAML stream may not hold (C0 controls other than tab,
/// line feed and carriage return, and DEL), or nullopt when there is none. The YAML
/// parser takes a NUL byte for the end of its input, so without this check a NUL would
/// silently cut the text short.
std::optional<Utf8Fault> first_control_character(std::string_view text);

}  // namespace quellmir::config
