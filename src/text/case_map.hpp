#pragma once
// Unicode case mapping of UTF-8 text: full mappings of the root locale (no language
// rules), with a fast path for pure ASCII. The only user of ICU.

#include <string>
#include <string_view>

namespace quellmir::text {

/// Full lower-case mapping: 'İ' -> "i̇", Kelvin sign -> "k", final sigma -> "ς".
/// Ill-formed UTF-8 sequences are copied unchanged.
std::string to_lower(std::string_view s);

/// Full upper-case mapping: 'ß' -> "SS", 'ſ' -> "S", 'ŉ' -> "ʼN".
/// Ill-formed UTF-8 sequences are copied unchanged.
std::string to_upper(std::string_view s);

/// Whether every byte is below 0x80.
bool is_ascii(std::string_view s) noexcept;

/// 'A'..'Z' -> 'a'..'z'; every other byte unchanged.
constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Whether two texts are equal after folding 'A'..'Z' onto 'a'..'z'.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

namespace detail {
/// The mapping done by ICU alone, the text handed over in pieces of at most
/// `max_piece` bytes. The public functions reach the same result faster; tests compare.
std::string icu_map(std::string_view s, bool upper, std::size_t max_piece);
}  // namespace detail

}  // namespace quellmir::text
