#pragma once
// UTF-8 validation for configuration text.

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

}  // namespace quellmir::config
