#include "text/format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quellmir::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The escape of each byte that needs one, padded to six bytes so that it is written
// with one fixed-size copy.
struct Escape {
  char text[6];
  unsigned char size;
};

constexpr std::array<Escape, 0x60> make_escapes() {
  std::array<Escape, 0x60> table{};
  for (unsigned c = 0; c < 0x20; ++c) {
    table[c] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]}, 6};
  }
  const auto two = [&](unsigned char c, char e) { table[c] = Escape{{'\\', e, 0, 0, 0, 0}, 2}; };
  two('"', '"');
  two('\\', '\\');
  two('\n', 'n');
  two('\r', 'r');
  two('\t', 't');
  two('\b', 'b');
  two('\f', 'f');
  return table;
}

constexpr std::array<Escape, 0x60> kEscapes = make_escapes();

// Writes the escape of one byte that needs it (p has room for six bytes).
char* write_escape(char* p, unsigned char c) {
  const Escape& e = kEscapes[c];
  std::memcpy(p, e.text, sizeof e.text);
  return p + e.size;
}

// Writes the escaped form of [src, src + n) to p, which has room for 6 * n bytes (the
// longest escape); returns the end of what was written. Texts are mostly plain, so
// 16 bytes are copied at a time and only the bytes that need it are escaped.
char* write_escaped(char* p, const char* src, std::size_t n) {
  const char* end = src + n;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i max_control = _mm_set1_epi8(0x1F);
  // Pasted code has an escape every few words, so every escape of a block is written
  // before the next block is loaded: after each one, the rest of the block is stored
  // again behind it. That store reads up to 16 bytes past the block, hence the margin.
  while (end - src >= 32) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, max_control), x);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control);
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
    // base + k is where byte k of the block goes, for the bytes after the last escape.
    char* base = p;
    while (bits != 0) {
      const auto k = static_cast<std::size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      char* after = write_escape(base + k, static_cast<unsigned char>(src[k]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(after),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 1)));
      base = after - (k + 1);
    }
    src += 16;
    p = base + 16;
  }
#endif
  while (src < end) {
    const auto c = static_cast<unsigned char>(*src++);
    if (needs_escape(c)) {
      p = write_escape(p, c);
    } else {
      *p++ = static_cast<char>(c);
    }
  }
  return p;
}

// Shortest round-trip digits of a finite, non-zero magnitude: the significant digits
// without sign or point, and the decimal exponent of the first digit (d.ddd x 10^exp).
struct Digits {
  char buf[32];
  int len = 0;
  int exp = 0;
};

template <class F>
Digits shortest_digits(F v) {
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  Digits d;
  const char* p = tmp;
  if (*p == '-') ++p;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.buf[d.len++] = *p;
  }
  if (p < res.ptr) {
    ++p;  // 'e'
    if (p < res.ptr && *p == '+') ++p;
    std::from_chars(p, res.ptr, d.exp);
  }
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  return d;
}

// Lays out the digits the way a JSON number reader expects them: plain notation for
// moderate exponents, otherwise d.ddde-7 (no plus sign, no leading exponent zeros).
template <class F>
void append_json_float(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  const Digits d = shortest_digits(v);
  if (d.exp >= -5 && d.exp < 16) {
    if (d.exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-d.exp - 1), '0');
      out.append(d.buf, static_cast<std::size_t>(d.len));
    } else if (d.len <= d.exp + 1) {
      out.append(d.buf, static_cast<std::size_t>(d.len));
      out.append(static_cast<std::size_t>(d.exp + 1 - d.len), '0');
      out += ".0";
    } else {
      out.append(d.buf, static_cast<std::size_t>(d.exp + 1));
      out += '.';
      out.append(d.buf + d.exp + 1, static_cast<std::size_t>(d.len - d.exp - 1));
    }
    return;
  }
  out += d.buf[0];
  if (d.len > 1) {
    out += '.';
    out.append(d.buf + 1, static_cast<std::size_t>(d.len - 1));
  }
  out += 'e';
  out += std::to_string(d.exp);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  // In slices, each written in place when the room for its worst case (every byte a
  // six-byte escape) is already there; otherwise through a buffer on the stack, so that
  // the string grows by what was written rather than by the worst case. Growing by the
  // worst case left most strings with five times the room they needed.
  constexpr std::size_t kSlice = 2048;
  constexpr std::size_t kWorst = 6;
  for (std::size_t i = 0; i < s.size(); i += kSlice) {
    const std::size_t n = std::min(kSlice, s.size() - i);
    const std::size_t old = out.size();
    if (out.capacity() - old >= kWorst * n) {
      out.resize_and_overwrite(old + kWorst * n, [&](char* buf, std::size_t) {
        return static_cast<std::size_t>(write_escaped(buf + old, s.data() + i, n) - buf);
      });
    } else {
      std::array<char, kWorst * kSlice> escaped;
      const char* end = write_escaped(escaped.data(), s.data() + i, n);
      out.append(escaped.data(), static_cast<std::size_t>(end - escaped.data()));
    }
  }
  out += '"';
}

void append_json_f32(std::string& out, float v) { append_json_float(out, v); }

void append_json_f64(std::string& out, double v) { append_json_float(out, v); }

std::string plain_f32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  if (v == 0) return out + "0";
  const Digits d = shortest_digits(v);
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out.append(d.buf, static_cast<std::size_t>(d.len));
  } else if (d.len <= d.exp + 1) {
    out.append(d.buf, static_cast<std::size_t>(d.len));
    out.append(static_cast<std::size_t>(d.exp + 1 - d.len), '0');
  } else {
    out.append(d.buf, static_cast<std::size_t>(d.exp + 1));
    out += '.';
    out.append(d.buf + d.exp + 1, static_cast<std::size_t>(d.len - d.exp - 1));
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (overlong forms,
// surrogates and code points past U+10FFFF are not), 0 when there is none; the code
// point in `cp`.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Controls, and the line and paragraph separators that some viewers and JSON-in-script
// readers break lines at.
bool is_escaped(char32_t cp) { return is_control(cp) || cp == 0x2028 || cp == 0x2029; }

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const char ch = s.front();
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(s, cp);
    if (n == 0) {
      const auto c = static_cast<unsigned char>(ch);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_escaped(cp)) {
          out += "\\u{";
          if (cp >= 0x1000) out += kHex[cp >> 12 & 0xf];
          if (cp >= 0x100) out += kHex[cp >> 8 & 0xf];
          if (cp >= 0x10) out += kHex[cp >> 4 & 0xf];
          out += kHex[cp & 0xf];
          out += '}';
        } else {
          out.append(s.data(), n);
        }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string clip_for_log(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  const std::string marker = "\u2026 (" + std::to_string(s.size()) + " bytes)";
  std::size_t keep = max_bytes > marker.size() ? max_bytes - marker.size() : 0;
  // Back up over continuation bytes so that no character is split.
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  std::string out(s.substr(0, keep));
  out += marker;
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(s, cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string log_text(std::string_view s) {
  for (std::string_view rest = s; !rest.empty();) {
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(rest, cp);
    if (n == 0 || is_escaped(cp)) return debug_quote(s);
    rest.remove_prefix(n);
  }
  return std::string(s);
}

std::string cut_text(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t end = max_bytes;
  // Back to the start of the character the cut falls in (at most three steps).
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++i)
    --end;
  std::string out(s.substr(0, end));
  out += "\u2026 (";
  out += std::to_string(s.size());
  out += " bytes)";
  return out;
}

}  // namespace quellmir::text
