/*
 * Scans JSON text for its first syntax error and looks up offsets in text known to be valid. The
 * checking half makes one pass with a shared cursor: it alternates between scanning a value and
 * finishing whatever that value completes, and keeps open containers in a fixed array instead of
 * recursing. The lookup half keeps no cursor; its methods take an offset and return another, and
 * do not check the syntax. A text should therefore pass find_fault before a path or key is looked
 * up in it. Offsets count bytes from the start of the text.
 */
#include "types/json_syntax.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "text/format.hpp"

namespace quellmir::types::syntax {

namespace {

// Fault stores a view of its message, so messages must be string literals or constants like these,
// which outlive the scan.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";

bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The -1 lies outside the digit range 0 to 15. hex4() turns it into a fault, while
// Walker::hex_at() casts the result unchecked and so relies on digits that were validated before.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, which no range below accepts, so a sequence cut off by the end
  // of the text gives 0 without a separate length check.
  const auto b = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned c = b(0);
  const auto cont = [](unsigned x) { return x >= 0x80 && x <= 0xBF; };
  // Leads 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII
  // characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(b(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte carries the extra limits: below 0xA0 after 0xE0 would be overlong, and above
    // 0x9F after 0xED would be a surrogate. So E2 82 AC gives 3, but ED A0 80 gives 0.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(b(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // Below 0x90 after 0xF0 would be overlong; above 0x8F after 0xF4 would lie beyond U+10FFFF.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(b(2)) && cont(b(3)) ? 4 : 0;
  }
  return 0;
}

// The value of a number literal, which must be finite to be accepted.
double literal_value(std::string_view token) {
  // strtod needs a terminating zero, which a view into the middle of a text lacks, hence the copy.
  // Overflow comes back as infinity, which number() tests for; a literal that is too small, such
  // as 1e-400, stays finite and is accepted.
  std::string copy(token);
  errno = 0;
  return std::strtod(copy.c_str(), nullptr);
}

bool fits_64_bits(std::string_view token) {
  const char* first = token.data();
  const char* last = token.data() + token.size();
  // The token must not be empty. A minus selects the signed parse, since from_chars takes no sign
  // for unsigned types. -9223372036854775808 and 18446744073709551615 still fit; one step further
  // out does not. A fraction or exponent would merely end the parse early and look like a fit, so
  // the caller must rule those out first.
  if (token.front() == '-') {
    std::int64_t v = 0;
    return std::from_chars(first, last, v).ec == std::errc{};
  }
  std::uint64_t v = 0;
  return std::from_chars(first, last, v).ec == std::errc{};
}

// Good for one run, as the cursor and the flags are not reset. The first depth_ entries of stack_
// hold the opening brackets of the containers around i_, outermost first.
class Validator {
 public:
  Validator(std::string_view s, std::vector<Span>* big) : s_(s), big_(big) {}

  std::optional<Fault> run() {
    // value() reads the current byte without a bounds check, so an empty or blank text has to be
    // answered here.
    skip_ws();
    if (at_end()) return Fault{kEofValue, i_};
    for (;;) {
      // Each round scans one value; opening a container moves on to its first element.
      if (auto f = value()) return f;
      // For `[1,2]` the first round opens the array, the second scans 1 and after_value() passes
      // the comma, the third scans 2 and after_value() closes the array, finds the end and sets
      // done_.
      if (opened_) continue;
      if (auto f = after_value()) return f;
      if (done_) return std::nullopt;
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char cur() const { return s_[i_]; }
  void skip_ws() {
    while (!at_end() && is_ws(cur())) ++i_;
  }
  Fault fault(std::string_view message) const { return Fault{message, i_}; }
  Fault fault_at(std::string_view message, std::size_t at) const { return Fault{message, at}; }

  // Scans the value at i_ (white space skipped, not at the end). Either the value is
  // complete, or (opened_) a non-empty container was opened and i_ is at the start of
  // its first element's value.
  std::optional<Fault> value() {
    // run() reads this flag after each value; a stale true would make it skip after_value() and
    // miss the comma or closing bracket.
    opened_ = false;
    const char c = cur();
    if (c == '{' || c == '[') {
      const std::size_t open = i_;
      ++i_;
      skip_ws();
      if (at_end()) return fault(c == '{' ? kEofObject : kEofList);
      // An empty container is complete at once and is not pushed, so it does not count towards the
      // depth limit.
      if (cur() == (c == '{' ? '}' : ']')) {
        ++i_;
        return std::nullopt;
      }
      // With a limit of 1024, up to 1023 containers can be open; the next non-empty one is
      // refused, with the fault at its bracket. This test also keeps depth_ inside stack_.
      if (depth_ + 1 >= kMaxDepth) return fault_at("recursion limit exceeded", open);
      stack_[depth_++] = c;
      opened_ = true;
      if (c == '{') return member_head();
      return std::nullopt;
    }
    if (c == '"') return string();
    if (c == '-' || is_digit(c)) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return fault("expected value");
  }

  // After a complete value: closes finished containers, then either ends the document
  // (done_) or stops at the start of the next element's value.
  std::optional<Fault> after_value() {
    for (;;) {
      skip_ws();
      // With no container open, the value just finished was the root, so more than white space
      // after it is a fault: `1 2` fails at offset 2.
      if (depth_ == 0) {
        if (!at_end()) return fault("trailing characters");
        done_ = true;
        return std::nullopt;
      }
      const bool object = stack_[depth_ - 1] == '{';
      if (at_end()) return fault(object ? kEofObject : kEofList);
      const char close = object ? '}' : ']';
      // A closed container is itself a complete value of its parent, so the loop goes round again;
      // `]]]` is consumed here in three rounds.
      if (cur() == close) {
        ++i_;
        --depth_;
        continue;
      }
      // A closing bracket of the wrong kind also lands here: `[1}` reports that a comma or `]` was
      // expected.
      if (cur() != ',') return fault(object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++i_;
      skip_ws();
      // The end of the text after a comma is reported differently by kind: `{"a":1,` lacks an
      // object's rest, `[1,` lacks a value.
      if (at_end()) return fault(object ? kEofObject : kEofValue);
      if (cur() == close) return fault("trailing comma");
      if (object) return member_head();
      return std::nullopt;
    }
  }

  // At a member's key: scans key and colon, leaving i_ at the value.
  std::optional<Fault> member_head() {
    if (cur() != '"') return fault("key must be a string");
    if (auto f = string()) return f;
    skip_ws();
    if (at_end()) return fault(kEofObject);
    if (cur() != ':') return fault("expected `:`");
    ++i_;
    skip_ws();
    if (at_end()) return fault(kEofValue);
    return std::nullopt;
  }

  std::optional<Fault> literal(std::string_view word) {
    // The fault sits at the first byte that differs: `trux` fails at offset 3, `tru` at the end of
    // the text. What follows the word is not looked at, so in `truex` the x is left for
    // after_value() to reject.
    for (char w : word) {
      if (at_end()) return fault(kEofValue);
      if (cur() != w) return fault("expected ident");
      ++i_;
    }
    return std::nullopt;
  }

  std::optional<Fault> digits_after(std::size_t& count) {
    count = 0;
    while (!at_end() && is_digit(cur())) {
      ++i_;
      ++count;
    }
    // At least one digit is required: `1.` ends too early, while `1.e5` is invalid at the e.
    if (count == 0) return at_end() ? fault(kEofValue) : fault("invalid number");
    return std::nullopt;
  }

  std::optional<Fault> number() {
    const std::size_t start = i_;
    bool integer = true;
    if (cur() == '-') {
      ++i_;
      if (at_end()) return fault(kEofValue);
    }
    // A leading zero must stand alone before the fraction or exponent: `0.5` passes, `01` fails at
    // offset 1.
    if (cur() == '0') {
      ++i_;
      if (!at_end() && is_digit(cur())) return fault("invalid number");
    } else if (is_digit(cur())) {
      while (!at_end() && is_digit(cur())) ++i_;
    } else {
      return fault("invalid number");
    }
    std::size_t count = 0;
    if (!at_end() && cur() == '.') {
      integer = false;
      ++i_;
      if (auto f = digits_after(count)) return f;
    }
    if (!at_end() && (cur() == 'e' || cur() == 'E')) {
      integer = false;
      ++i_;
      if (!at_end() && (cur() == '+' || cur() == '-')) ++i_;
      if (auto f = digits_after(count)) return f;
    }
    const std::string_view token = s_.substr(start, i_ - start);
    // Integers that fit 64 bits are surely finite, so they skip the copy and the floating-point
    // conversion.
    if (integer && fits_64_bits(token)) return std::nullopt;
    if (std::isinf(literal_value(token))) return fault_at("number out of range", start);
    // 18446744073709551616 is one too large for 64 bits but finite as a double, so its range is
    // recorded. Ranges already appended stay in the vector if a fault is found later.
    if (integer && big_ != nullptr) big_->push_back(Span{start, i_});
    return std::nullopt;
  }

  // Moves i_ past plain ASCII string bytes (no quote, backslash or control character),
  // eight at a time: a long string is most of a large answer.
  void skip_plain() {
    // Tests eight bytes with one subtraction per condition. XOR with a repeated quote or backslash
    // turns a matching byte into zero, which has_zero flags through its high bit. A borrow can
    // flag a neighbour as well, but it starts at a real match, so `stop` is nonzero only when the
    // word holds a byte to look at. Which byte it was is not derived, so byte order does not
    // matter.
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
    // The unsigned difference relies on i_ not passing the end. A tail under eight bytes, or a
    // word with a stop byte, is left to the byte loop in string().
    while (s_.size() - i_ >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, s_.data() + i_, 8);
      const std::uint64_t stop = ((w - 0x20 * kOnes) & ~w & kHighs)  // a byte below 0x20
                                 | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes)) | (w & kHighs);
      if (stop != 0) return;
      i_ += 8;
    }
  }

  std::optional<Fault> string() {
    ++i_;  // opening quote
    for (;;) {
      skip_plain();
      if (at_end()) return fault(kEofString);
      const auto c = static_cast<unsigned char>(cur());
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c == '\\') {
        if (auto f = escape()) return f;
        continue;
      }
      if (c < 0x20)
        return fault("control character (\\u0000-\\u001F) found while parsing a string");
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const std::size_t n = utf8_length(s_, i_);
      if (n == 0) return fault(kInvalidCodePoint);
      i_ += n;
    }
  }

  // Reads \uXXXX at i_ (at the backslash) into cp.
  std::optional<Fault> hex4(unsigned& cp) {
    // Both callers have already seen the backslash and the u, so this cannot step past the end.
    // The digits 00e9 then build up as 0, 0, 14 and 14 * 16 + 9 = 233.
    i_ += 2;  // backslash, u
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fault(kEofString);
      const int h = hex_value(cur());
      if (h < 0) return fault("invalid escape");
      cp = cp * 16 + static_cast<unsigned>(h);
      ++i_;
    }
    return std::nullopt;
  }

  std::optional<Fault> escape() {
    const std::size_t start = i_;
    ++i_;
    if (at_end()) return fault(kEofString);
    switch (cur()) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': ++i_; return std::nullopt;
      case 'u': break;
      default: return fault("invalid escape");
    }
    // hex4() expects to start at the backslash, so the cursor goes back before the call.
    i_ = start;
    unsigned cp = 0;
    if (auto f = hex4(cp)) return f;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fault_at(kInvalidCodePoint, start);
    if (cp < 0xD800 || cp > 0xDBFF) return std::nullopt;
    // A leading surrogate must be followed by an escaped trailing one.
    if (s_.size() - i_ < 2)
      return at_end() ? fault(kEofString) : fault("lone leading surrogate in hex escape");
    if (cur() != '\\' || s_[i_ + 1] != 'u') return fault("lone leading surrogate in hex escape");
    const std::size_t second = i_;
    unsigned low = 0;
    if (auto f = hex4(low)) return f;
    if (low < 0xDC00 || low > 0xDFFF) return fault_at(kInvalidCodePoint, second);
    return std::nullopt;
  }

  std::string_view s_;
  std::vector<Span>* big_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  bool opened_ = false;
  bool done_ = false;
  std::array<char, kMaxDepth> stack_{};
};

// Walks valid JSON; every method assumes the text is well formed.
class Walker {
 public:
  explicit Walker(std::string_view s) : s_(s) {}

  std::size_t skip_ws(std::size_t i) const {
    while (i < s_.size() && is_ws(s_[i])) ++i;
    return i;
  }

  // End of the string whose opening quote is at i.
  std::size_t string_end(std::size_t i) const {
    ++i;
    // A backslash takes the next byte with it, so an escaped quote does not end the string:
    // `"a\"b"` ends six bytes after its start. That jump can pass the end of the text, hence the
    // fixed result below.
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == '"') return i + 1;
      i += c == '\\' ? 2 : 1;
    }
    return s_.size();
  }

  // End of the value that starts at i.
  std::size_t value_end(std::size_t i) const {
    if (i >= s_.size()) return i;
    const char c = s_[i];
    if (c == '"') return string_end(i);
    if (c == '{' || c == '[') {
      // One counter serves both bracket kinds, which is enough when nesting is known to match.
      // Strings are jumped whole so that brackets inside them do not count: in `[1,{"a":"]"}]` the
      // depth runs 1, 2, 1, 0.
      std::size_t depth = 0;
      while (i < s_.size()) {
        const char d = s_[i];
        if (d == '"') {
          i = string_end(i);
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) return i + 1;
        }
        ++i;
      }
      return i;
    }
    while (i < s_.size() && !is_ws(s_[i]) && s_[i] != ',' && s_[i] != '}' && s_[i] != ']') ++i;
    return i;
  }

  // Unescaped text of the string whose opening quote is at i.
  std::string decode(std::size_t i) const {
    std::string out;
    // Offset of the closing quote, which is not part of the text.
    const std::size_t end = string_end(i) - 1;
    ++i;
    while (i < end) {
      const char c = s_[i];
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      const char e = s_[i + 1];
      i += 2;
      switch (e) {
        case 'b': out += '\b'; continue;
        case 'f': out += '\f'; continue;
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 't': out += '\t'; continue;
        case 'u': break;
        default: out += e; continue;
      }
      unsigned cp = hex_at(i);
      i += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= end && s_[i] == '\\' && s_[i + 1] == 'u') {
        // Each surrogate carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600, appended as one code point instead of two halves.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (hex_at(i + 2) - 0xDC00);
        i += 6;
      }
      text::append_utf8(out, cp);
    }
    return out;
  }

  // Calls f(key_offset, value_offset) for each member of the object at i until f
  // returns true; returns whether it did.
  template <class F>
  bool members(std::size_t i, F&& f) const {
    // The offset must be exactly at the brace; white space before it makes this return false, so
    // callers skip it first where it may occur.
    if (i >= s_.size() || s_[i] != '{') return false;
    i = skip_ws(i + 1);
    if (i < s_.size() && s_[i] == '}') return false;
    while (i < s_.size()) {
      const std::size_t key = i;
      i = skip_ws(string_end(i));
      i = skip_ws(i + 1);  // colon
      if (f(key, i)) return true;
      i = skip_ws(value_end(i));
      if (i >= s_.size() || s_[i] != ',') return false;
      i = skip_ws(i + 1);
    }
    return false;
  }

  std::optional<std::size_t> element(std::size_t i, std::size_t index) const {
    if (i >= s_.size() || s_[i] != '[') return std::nullopt;
    i = skip_ws(i + 1);
    if (i < s_.size() && s_[i] == ']') return std::nullopt;
    for (std::size_t k = 0; i < s_.size(); ++k) {
      // Tested before moving on, so index 0 returns the first element. In `[10, 20]` index 1 gives
      // offset 5; index 2 finds no further comma and gives nothing.
      if (k == index) return i;
      i = skip_ws(value_end(i));
      if (i >= s_.size() || s_[i] != ',') return std::nullopt;
      i = skip_ws(i + 1);
    }
    return std::nullopt;
  }

 private:
  unsigned hex_at(std::size_t i) const {
    unsigned cp = 0;
    for (std::size_t k = 0; k < 4; ++k) cp = cp * 16 + static_cast<unsigned>(hex_value(s_[i + k]));
    return cp;
  }

  std::string_view s_;
};

}  // namespace

std::optional<Fault> find_fault(std::string_view text, std::vector<Span>* big_integers) {
  return Validator(text, big_integers).run();
}

Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Position p;
  std::size_t line_start = 0;
  const char* base = text.data();
  const char* cursor = base;
  const char* end = base + offset;
  while (cursor < end) {
    const void* nl = std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor));
    if (nl == nullptr) break;
    ++p.line;
    cursor = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(cursor - base);
  }
  p.column = offset - line_start + 1;
  return p;
}

std::optional<std::size_t> locate(std::string_view text, std::span<const Step> path) {
  const Walker w(text);
  std::size_t at = w.skip_ws(0);
  for (const Step& step : path) {
    if (step.is_key) {
      std::size_t found = 0;
      // A step that does not suit the value, such as a key into an array, finds no member and ends
      // the search with nothing.
      const bool ok = w.members(at, [&](std::size_t key, std::size_t value) {
        if (w.decode(key) != step.key) return false;
        found = value;
        return true;
      });
      if (!ok) return std::nullopt;
      at = found;
    } else {
      const auto found = w.element(at, step.index);
      if (!found) return std::nullopt;
      at = *found;
    }
  }
  // Covers an empty path over blank text, where skipping white space leaves no value to point at.
  if (at >= text.size()) return std::nullopt;
  return at;
}

std::optional<std::size_t> locate_key(std::string_view text, std::size_t object_offset,
                                      std::string_view key, std::size_t occurrence) {
  const Walker w(text);
  std::size_t seen = 0;
  std::size_t found = 0;
  const bool ok = w.members(object_offset, [&](std::size_t k, std::size_t) {
    // The order matters: `seen` goes up only for members whose key matches, so other keys do not
    // use up an occurrence.
    if (w.decode(k) != key || ++seen < occurrence) return false;
    found = k;
    return true;
  });
  if (!ok) return std::nullopt;
  return found;
}

std::optional<std::size_t> last_member_value(std::string_view text, std::size_t object_offset,
                                             std::string_view key) {
  const Walker w(text);
  std::optional<std::size_t> found;
  w.members(w.skip_ws(object_offset), [&](std::size_t k, std::size_t value) {
    // Most keys hold no escape: compared where they lie, without decoding.
    const std::size_t end = w.string_end(k) - 1;
    const std::string_view raw = text.substr(k + 1, end - k - 1);
    // Overwritten at each match and followed by false, so the walk runs through the whole object
    // and the last match remains.
    if (raw.find('\\') == std::string_view::npos ? raw == key : w.decode(k) == key) found = value;
    return false;
  });
  return found;
}

std::string_view number_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return {};
  const char c = text[offset];
  if (c != '-' && !is_digit(c)) return {};
  std::size_t end = offset + 1;
  // Takes the longest run of number characters without checking its form. In valid JSON a number
  // is followed by white space, a comma, a bracket or the end, so the run stops at the right
  // place.
  while (end < text.size()) {
    const char d = text[end];
    if (!is_digit(d) && d != '.' && d != 'e' && d != 'E' && d != '+' && d != '-') break;
    ++end;
  }
  return text.substr(offset, end - offset);
}

}  // namespace quellmir::types::syntax
