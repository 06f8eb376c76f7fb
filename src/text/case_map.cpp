#include "text/case_map.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

namespace quellmir::text {
namespace {

// ICU takes 32-bit lengths. A piece of this size maps to at most three times as many
// bytes, which still fits.
constexpr std::size_t kMaxPiece = std::size_t{1} << 28;

// One mapping object for the whole process: the ICU functions used here take it as
// const and are safe to call from any number of threads at once. It is never closed,
// so a thread still mapping text while the process exits cannot reach a freed object.
const UCaseMap* root_case_map() {
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);  // "" is the root locale
    if (U_FAILURE(status)) {
      if (m != nullptr) ucasemap_close(m);
      return static_cast<UCaseMap*>(nullptr);
    }
    return m;
  }();
  return map;
}

constexpr char ascii_upper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Maps ASCII letters and copies everything else; returns the OR of all bytes so the
// caller learns in the same pass whether the text was pure ASCII. Built for wider
// vector units as well where the machine has them, chosen once at load time.
template <bool Upper>
inline unsigned char map_ascii_impl(char* out, const char* in, std::size_t n) noexcept {
  unsigned char acc = 0;  // byte-wide, so the loop vectorizes without widening
  for (std::size_t i = 0; i < n; ++i) {
    const char c = in[i];
    acc |= static_cast<unsigned char>(c);
    out[i] = Upper ? ascii_upper(c) : ascii_lower(c);
  }
  return acc;
}

// The clones' resolver runs while the program is being relocated; under ThreadSanitizer
// it would be instrumented and run before the sanitizer's runtime exists.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QUELLMIR_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUELLMIR_VECTOR_CLONES
#endif

QUELLMIR_VECTOR_CLONES
unsigned char map_ascii_lower(char* out, const char* in, std::size_t n) noexcept {
  return map_ascii_impl<false>(out, in, n);
}

QUELLMIR_VECTOR_CLONES
unsigned char map_ascii_upper(char* out, const char* in, std::size_t n) noexcept {
  return map_ascii_impl<true>(out, in, n);
}

template <bool Upper>
unsigned char map_ascii(char* out, const char* in, std::size_t n) noexcept {
  return Upper ? map_ascii_upper(out, in, n) : map_ascii_lower(out, in, n);
}

void append_ascii_mapped(std::string& out, std::string_view s, bool upper) {
  const std::size_t old = out.size();
  out.resize(old + s.size());
  if (upper) {
    map_ascii<true>(out.data() + old, s.data(), s.size());
  } else {
    map_ascii<false>(out.data() + old, s.data(), s.size());
  }
}

// Appends the ICU mapping of one piece (at most kMaxPiece bytes). At most two ICU
// calls: the first with a generous guess, the second with the exact size ICU
// reported. Should ICU fail anyway, only the ASCII letters are mapped.
void append_icu_mapped(std::string& out, std::string_view piece, bool upper) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr) {
    append_ascii_mapped(out, piece, upper);
    return;
  }
  const auto src_len = static_cast<std::int32_t>(piece.size());
  const std::size_t old = out.size();
  std::int32_t capacity = static_cast<std::int32_t>(
      std::min<std::size_t>(piece.size() + piece.size() / 2 + 16, INT32_MAX));
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(old + static_cast<std::size_t>(capacity));
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t len =
        upper ? ucasemap_utf8ToUpper(map, out.data() + old, capacity, piece.data(), src_len, &status)
              : ucasemap_utf8ToLower(map, out.data() + old, capacity, piece.data(), src_len, &status);
    if (U_SUCCESS(status)) {
      out.resize(old + static_cast<std::size_t>(len));
      return;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR || len <= capacity) break;
    capacity = len;
  }
  out.resize(old);
  append_ascii_mapped(out, piece, upper);
}

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where to end a piece of a text longer than `max_piece`. After a blank when one lies
// in the second half of the window: blanks are neither cased nor case-ignorable, so the
// final-sigma context never reaches across them and the pieces map as the whole would.
// Otherwise before a lead or ASCII byte among the window's last four, so no sequence
// is split; when all four are continuation bytes, no sequence (four bytes at most) can
// reach across the window's end.
std::size_t piece_end(std::string_view s, std::size_t max_piece) {
  for (std::size_t i = max_piece; i > max_piece / 2; --i) {
    if (is_blank(s[i - 1])) return i;
  }
  for (std::size_t i = max_piece; i + 4 > max_piece; --i) {
    if (!is_continuation(s[i])) return i;
  }
  return max_piece;
}

constexpr std::size_t npos = std::string_view::npos;

std::size_t find_non_ascii(std::string_view s, std::size_t from) noexcept {
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if ((w & 0x8080808080808080ULL) != 0) break;
  }
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0x80) != 0) return i;
  }
  return npos;
}

void append_in_pieces(std::string& out, std::string_view s, bool upper, std::size_t max_piece) {
  // At least one whole code point, at most what ICU's lengths can describe.
  max_piece = std::clamp<std::size_t>(max_piece, 4, kMaxPiece);
  while (!s.empty()) {
    const std::size_t n = s.size() <= max_piece ? s.size() : piece_end(s, max_piece);
    append_icu_mapped(out, s.substr(0, n), upper);
    s.remove_prefix(n);
  }
}

// Gaps of ASCII shorter than this between non-ASCII stretches go to ICU with them:
// fewer calls for text in other scripts, little ICU work for mostly-ASCII text.
constexpr std::size_t kJoinGap = 64;

// Text with some non-ASCII: the stretches around non-ASCII characters, widened to the
// nearest blanks, go to ICU; the ASCII between them is mapped directly. Blanks bound
// every context rule of the root locale (see piece_end), so this equals mapping the
// whole text with ICU.
std::string map_mixed(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size() + s.size() / 8 + 16);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t first = find_non_ascii(s, pos);
    if (first == npos) {
      append_ascii_mapped(out, s.substr(pos), upper);
      break;
    }
    std::size_t start = first;
    while (start > pos && !is_blank(s[start - 1])) --start;
    append_ascii_mapped(out, s.substr(pos, start - pos), upper);
    std::size_t end = first;
    for (;;) {
      while (end < s.size() && !is_blank(s[end])) ++end;
      const std::size_t next = find_non_ascii(s, end);
      if (next == npos || next - end >= kJoinGap) break;
      end = next;
    }
    append_in_pieces(out, s.substr(start, end - start), upper, kMaxPiece);
    pos = end;
  }
  return out;
}

std::string map_case(std::string_view s, bool upper) {
  std::string out;
  unsigned char acc = 0;
  // libstdc++ 12 passes the grown capacity rather than the requested size as the
  // second argument, so the callback goes by s.size() alone.
  out.resize_and_overwrite(s.size(), [&](char* p, std::size_t) {
    acc = upper ? map_ascii<true>(p, s.data(), s.size()) : map_ascii<false>(p, s.data(), s.size());
    return s.size();
  });
  if ((acc & 0x80) == 0) return out;
  return map_mixed(s, upper);
}

}  // namespace

namespace detail {

std::string icu_map(std::string_view s, bool upper, std::size_t max_piece) {
  std::string out;
  out.reserve(s.size());
  append_in_pieces(out, s, upper, max_piece);
  return out;
}

}  // namespace detail

std::string to_lower(std::string_view s) { return map_case(s, false); }

std::string to_upper(std::string_view s) { return map_case(s, true); }

bool is_ascii(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, s.data() + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0x80) != 0) return false;
  }
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace quellmir::text
