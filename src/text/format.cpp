#include "text/format.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quellmir::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Index of the first byte at or after `i` that a JSON string must escape (quote,
// backslash, control character), or s.size(). Long texts are mostly plain, so they are
// scanned 16 bytes at a time.
std::size_t next_to_escape(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i max_control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, max_control), x);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control);
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (bits != 0) return i + static_cast<std::size_t>(std::countr_zero(bits));
  }
#endif
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return s.size();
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
  std::size_t run = 0;  // start of the current run of bytes that need no escape
  for (std::size_t i = next_to_escape(s, 0); i < s.size(); i = next_to_escape(s, i + 1)) {
    const auto c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s.data() + run, s.size() - run);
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

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace quellmir::text
