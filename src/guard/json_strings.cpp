/*
 * Turns raw JSON string bodies into the text they stand for and back, writes a value's path as
 * text, and finds where a string literal ends. Walker calls string_end for member names and string
 * values alike, with i_ on the opening quote. Decoding and encoding work on the bytes between the
 * quotes, which is the range walk_json_strings hands to its callback.
 */
#include "guard/json_strings.hpp"

#include <cstring>

#include "text/format.hpp"

namespace quellmir::guard {

std::string JsonPath::text() const {
  std::string out;
  for (const Step& s : steps_) {
    if (s.in_array) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

namespace detail {

bool Walker::string_end() {
  ++i_;  // the opening quote
  for (;;) {
    const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_);
    if (q == nullptr) return false;
    std::size_t at = static_cast<const char*>(q) - s_.data();
    // A quote after an odd number of backslashes is escaped.
    std::size_t slashes = 0;
    while (at - slashes > i_ && s_[at - slashes - 1] == '\\') ++slashes;
    // The next search and its backslash count both start past this quote. Two backslashes before a
    // quote are one escaped backslash, so the quote closes the string; with three it is escaped.
    i_ = at + 1;
    if (slashes % 2 == 0) return true;
  }
}

}  // namespace detail

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(std::string_view raw, std::size_t at, unsigned& out) {
  if (at + 4 > raw.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int v = hex_value(raw[at + k]);
    if (v < 0) return false;
    out = out * 16 + static_cast<unsigned>(v);
  }
  return true;
}

}  // namespace

std::string decode_json_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\\' || i + 1 >= raw.size()) {
      out += c;
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned cp = 0;
        if (!read_hex4(raw, i + 1, cp)) {
          // Without four hex digits the two characters are kept, and the loop goes on with
          // whatever follows them.
          out += "\\u";
          break;
        }
        i += 4;
        unsigned low = 0;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < raw.size() && raw[i + 1] == '\\' &&
            raw[i + 2] == 'u' && read_hex4(raw, i + 3, low) && low >= 0xDC00 && low < 0xE000) {
          // Each half gives ten bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        text::append_utf8(out, cp);
        break;
      }
      default: out += e; break;  // \" \\ \/
    }
  }
  return out;
}

std::string encode_json_string(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  text::append_json_string(quoted, text);
  // append_json_string writes the surrounding quotes too; callers splice the body between quotes
  // that are already there.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace quellmir::guard
