#pragma once
// A plain, byte-at-a-time JSON scanner for the slow paths of the reader: it finds the
// first syntax fault of a text (with its offset), and walks valid JSON along a path to
// the element a data error is about. The fast reader gives no positions; this one is
// only run once something has already gone wrong.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellmir::types::syntax {

/// Deepest nesting of non-empty arrays and objects that the fast reader accepts; a
/// non-empty container at this level or below is refused.
inline constexpr std::size_t kMaxDepth = 1024;

/// The first syntax fault of a text: what is wrong, and the byte offset where it was
/// seen (the text's size when the text ends too early).
struct Fault {
  std::string_view message;
  std::size_t offset = 0;
};

/// Byte range [begin, end) of a token in the text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

/// The first syntax fault of `text` as one JSON value with optional white space around
/// it, or nothing when the text is valid JSON. When `big_integers` is given, the ranges of
/// integer literals that fit neither a signed nor an unsigned 64-bit integer are appended.
std::optional<Fault> find_fault(std::string_view text, std::vector<Span>* big_integers = nullptr);

/// 1-based line and column (in bytes) of a byte offset.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};
Position position_of(std::string_view text, std::size_t offset);

/// One step of a path into a JSON document: an object member or an array element.
struct Step {
  std::string key;
  std::size_t index = 0;
  bool is_key = false;
};

/// Offset of the first byte of the value reached from the root of the valid JSON `text`
/// by `path` (outermost step first). A key step follows the first member with that
/// (unescaped) key. Nothing when the path does not exist.
std::optional<std::size_t> locate(std::string_view text, std::span<const Step> path);

/// Offset of the opening quote of the `occurrence`-th (1-based) member named `key` in the
/// object that starts at `object_offset`; nothing when there is no such member.
std::optional<std::size_t> locate_key(std::string_view text, std::size_t object_offset,
                                      std::string_view key, std::size_t occurrence);

/// Offset of the value of the last member named `key` (unescaped) of the object that
/// starts at `object_offset` (white space before it allowed) in the valid JSON `text`, as
/// a generic reading that keeps the last of repeated keys finds it; nothing when no
/// object starts there or it has no such member. Holds nothing but its place.
std::optional<std::size_t> last_member_value(std::string_view text, std::size_t object_offset,
                                             std::string_view key);

/// The number literal that starts at `offset`, or an empty view when none does.
std::string_view number_at(std::string_view text, std::size_t offset);

}  // namespace quellmir::types::syntax
