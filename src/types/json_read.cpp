// The JSON readers. Documents are parsed by simdjson's DOM parser (which validates the
// whole text, UTF-8 included, and keeps repeated keys) and mapped onto the records in
// one pass over each object's members. Positions are only computed once a read has
// failed, by the plain scanner of json_syntax.hpp.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include <fmt/format.h>
#include <simdjson.h>

#include "text/format.hpp"
#include "types/json.hpp"
#include "types/json_syntax.hpp"

namespace quellmir::types {

namespace {

namespace dom = simdjson::dom;
using Type = dom::element_type;

// A caller that leaves kReadPadding bytes after its text and counts them in the capacity therefore
// passes the size test in Document::parse, so its text is parsed where it lies, without a copy.
static_assert(kReadPadding >= simdjson::SIMDJSON_PADDING);

// Texts above this size leave no parser memory behind on the thread that read them.
constexpr std::size_t kRetainedBytes = std::size_t{4} << 20;

// ---------------------------------------------------------------------------------------
// Parsing a document

struct ParseState {
  // Owns the elements of the latest parse. A second parse on the same thread overwrites them, so
  // two Documents cannot have live elements on one thread at once.
  dom::parser parser;
  // Holds the copy of a text whose own storage lacks the readable bytes that the parser needs past
  // the end.
  std::unique_ptr<char[]> buffer;
  // Allocated size of `buffer`, which may be larger than the latest text plus padding because the
  // buffer is reused and grown in steps.
  std::size_t buffer_capacity = 0;
};

// One state per thread, so parsing takes no lock, and its memory is reused from one document to
// the next.
ParseState& parse_state() {
  thread_local ParseState state;
  return state;
}

error::JsonError syntax_error(std::string_view text, const syntax::Fault& fault) {
  const auto pos = syntax::position_of(text, fault.offset);
  return error::JsonError{.syntax = true,
                          .message = std::string(fault.message),
                          .line = pos.line,
                          .column = pos.column};
}

// One parse on the calling thread's parser. The element it yields lives in that parser:
// use it before the next parse on this thread, and before the Document is gone.
class Document {
 public:
  // `capacity` counts the readable bytes from text.data(), the text itself included. Passing
  // text.size() claims no spare room and so forces a padded copy. The text is held as a view and
  // has to outlive the Document.
  Document(std::string_view text, std::size_t capacity) : text_(text), capacity_(capacity) {}
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // After a text of more than 4 MiB the parser and the buffer are given up, so one huge request
  // does not pin its memory to the thread. A text of exactly 4 MiB still leaves both in place.
  // Elements of the document dangle from here on.
  ~Document() {
    if (text_.size() <= kRetainedBytes) return;
    ParseState& st = parse_state();
    st.parser = dom::parser{};
    st.buffer.reset();
    st.buffer_capacity = 0;
  }

  std::expected<dom::element, error::JsonError> parse() {
    ParseState& st = parse_state();
    const char* input = text_.data();
    // The parser reads in wide blocks that may run past the last byte of the text, so the copy is
    // skipped only if the caller's storage covers that overrun.
    if (capacity_ < text_.size() + simdjson::SIMDJSON_PADDING) input = padded_copy(st, text_);
    // The last argument tells simdjson not to make a padded copy of its own, since the line above
    // has seen to the padding.
    auto result = st.parser.parse(input, text_.size(), false);
    if (!result.error()) return result.value_unsafe();
    return parse_slow(st, result.error());
  }

 private:
  static const char* padded_copy(ParseState& st, std::string_view text) {
    const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (st.buffer_capacity < need) {
      // Growing by at least half keeps slowly rising sizes from allocating each time: with a
      // capacity of 1000 and a need of 1100 the new buffer has 1500 bytes. The old contents are
      // dropped, as the text is copied in afresh.
      const std::size_t grown = std::max(need, st.buffer_capacity + st.buffer_capacity / 2);
      st.buffer = std::make_unique_for_overwrite<char[]>(grown);
      st.buffer_capacity = grown;
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for a length of
    // zero.
    if (!text.empty()) std::memcpy(st.buffer.get(), text.data(), text.size());
    // Clears what a longer earlier text may have left behind, so the parser meets zeros after the
    // end.
    std::memset(st.buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return st.buffer.get();
  }

  // The fast parser refused the text. Either it is not JSON (find where), or it is JSON
  // that holds integers beyond 64 bits, which are read as doubles instead.
  std::expected<dom::element, error::JsonError> parse_slow(ParseState& st,
                                                           simdjson::error_code first) {
    // The scanner fills this with the places of the integers too big for 64 bits, in the same pass
    // that looks for a fault.
    std::vector<syntax::Span> big;
    if (const auto fault = syntax::find_fault(text_, &big))
      return std::unexpected(syntax_error(text_, *fault));
    if (!big.empty()) {
      std::string rewritten;
      // Each span grows by the two bytes of ".0", and the padding is reserved up front so that the
      // parser can read past the end of the string.
      rewritten.reserve(text_.size() + 2 * big.size() + simdjson::SIMDJSON_PADDING);
      std::size_t from = 0;
      // Appending a fraction makes the parser take the literal as a double:
      // `[99999999999999999999, 1]` has one span ending at offset 21 and becomes
      // `[99999999999999999999.0, 1]`. The spans have to be in ascending order, since each piece
      // is copied from the end of the one before.
      for (const auto& span : big) {
        rewritten.append(text_, from, span.end - from);
        rewritten += ".0";
        from = span.end;
      }
      rewritten.append(text_, from);
      // `rewritten` may go away on return, because the DOM parser keeps the values and the
      // unescaped strings in its own memory.
      auto result = st.parser.parse(rewritten.data(), rewritten.size(), false);
      if (!result.error()) return result.value_unsafe();
      // The second refusal replaces the first, so the message tells what still stands in the way
      // once the big integers are out of it.
      first = result.error();
    }
    // The scanner accepts what the parser refuses; name the parser's reason.
    return std::unexpected(
        error::JsonError{.syntax = true, .message = simdjson::error_message(first)});
  }

  std::string_view text_;
  std::size_t capacity_;
};

// ---------------------------------------------------------------------------------------
// Mapping onto records

std::string describe(dom::element e) {
  // value_unsafe() skips the type check, which is sound here because each case has just
  // established the type it asks for.
  switch (e.type()) {
    case Type::STRING: return "string " + text::debug_quote(e.get_string().value_unsafe());
    case Type::INT64: return fmt::format("integer `{}`", e.get_int64().value_unsafe());
    case Type::UINT64: return fmt::format("integer `{}`", e.get_uint64().value_unsafe());
    case Type::DOUBLE: {
      std::string out = "floating point `";
      text::append_json_f64(out, e.get_double().value_unsafe());
      return out + "`";
    }
    case Type::BOOL: return fmt::format("boolean `{}`", e.get_bool().value_unsafe());
    case Type::NULL_VALUE: return "null";
    case Type::ARRAY: return "sequence";
    case Type::OBJECT: return "map";
  }
  return "value";
}

// Why and where a read failed. The path is collected on the way out, innermost first,
// so a successful read never pays for it.
struct Failure {
  std::string message;
  std::vector<syntax::Step> steps;
  // The failure is about the repeated member `duplicate_key` of the object at the path.
  bool duplicate = false;
  std::string duplicate_key;
  // A floating-point value met an integer type; the literal may be an integer too big
  // for 64 bits, which the message then names as such.
  const char* integer_type = nullptr;
};

// A key's position in such an array is its index in record(): the switch cases and the bits of the
// required mask count from it. Reordering an array means changing the reader that uses it too, and
// it also changes which of several missing fields is reported.
template <std::size_t N>
using Keys = std::array<std::string_view, N>;

// The masks have 32 bits, so a key array can have at most 32 entries; a larger shift would be
// undefined.
constexpr std::uint32_t bit(std::size_t i) {
  return std::uint32_t{1} << i;
}

// request() handles these by position, from 0 for "model" to 9 for "stop", which falls to its
// default case.
constexpr Keys<10> kRequestKeys{"model",       "messages", "temperature",    "top_p",
                                "max_tokens",  "stream",   "stream_options", "tools",
                                "tool_choice", "stop"};
constexpr Keys<5> kMessageKeys{"role", "content", "name", "tool_call_id", "tool_calls"};
// content_part() depends on this order: index 0 is the tag, and indexes 1 and 2 are the members of
// the two part types it reads in full.
constexpr Keys<3> kPartKeys{"type", "text", "image_url"};
constexpr Keys<2> kImageUrlKeys{"url", "detail"};
constexpr Keys<3> kToolCallKeys{"id", "type", "function"};
constexpr Keys<2> kToolCallFunctionKeys{"name", "arguments"};
constexpr Keys<2> kToolKeys{"type", "function"};
constexpr Keys<3> kToolFunctionKeys{"name", "description", "parameters"};
constexpr Keys<2> kToolChoiceKeys{"type", "function"};
constexpr Keys<1> kToolChoiceFunctionKeys{"name"};
constexpr Keys<1> kStreamOptionsKeys{"include_usage"};
constexpr Keys<6> kResponseKeys{"id", "object", "created", "model", "choices", "usage"};
constexpr Keys<3> kChoiceKeys{"index", "message", "finish_reason"};
constexpr Keys<3> kUsageKeys{"prompt_tokens", "completion_tokens", "total_tokens"};

// Smallest magnitude that a double-to-float conversion rounds to infinity.
constexpr double kF32Overflow = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;

// Leaves the members in strictly ascending key order with one entry per key.
void sort_members(JsonObject& obj) {
  const auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  const auto not_ascending = [](const auto& a, const auto& b) { return !(a.first < b.first); };
  // Strictly ascending keys are both sorted and free of repeats, so such an object needs no work.
  // Two equal neighbours count as not ascending and take the slow path.
  if (std::adjacent_find(obj.begin(), obj.end(), not_ascending) == obj.end()) return;
  std::stable_sort(obj.begin(), obj.end(), less);
  // Of equal keys the last (in document order, kept by the stable sort) wins.
  std::size_t out = 0;
  // Compacts in place: `{"b":1,"a":2,"b":3}` is sorted to a:2, b:1, b:3, then b:1 is skipped
  // because its successor has the same key, and b:3 moves down to slot 1. `out` does not pass `i`,
  // so the entries still to be compared are untouched.
  for (std::size_t i = 0; i < obj.size(); ++i) {
    if (i + 1 < obj.size() && obj[i + 1].first == obj[i].first) continue;
    // The test avoids moving an entry onto itself, which could empty it.
    if (out != i) obj[out] = std::move(obj[i]);
    ++out;
  }
  obj.erase(obj.begin() + static_cast<std::ptrdiff_t>(out), obj.end());
}

// Recurses once per nesting level, so its depth is bounded by the nesting that the parser accepts.
void to_value(dom::element e, JsonValue& out) {
  switch (e.type()) {
    case Type::NULL_VALUE: out.value = nullptr; return;
    case Type::BOOL: out.value = e.get_bool().value_unsafe(); return;
    case Type::INT64: out.value = e.get_int64().value_unsafe(); return;
    case Type::UINT64: out.value = e.get_uint64().value_unsafe(); return;
    case Type::DOUBLE: out.value = e.get_double().value_unsafe(); return;
    case Type::STRING: out.value = std::string(e.get_string().value_unsafe()); return;
    case Type::ARRAY: {
      const dom::array arr = e.get_array().value_unsafe();
      auto& items = out.value.emplace<JsonArray>();
      // The size simdjson reports for an array is capped for very long ones, so it serves as a
      // reservation and not as the loop bound.
      items.reserve(arr.size());
      for (dom::element item : arr) to_value(item, items.emplace_back());
      return;
    }
    case Type::OBJECT: {
      const dom::object obj = e.get_object().value_unsafe();
      auto& members = out.value.emplace<JsonObject>();
      members.reserve(obj.size());
      for (auto it = obj.begin(); it != obj.end(); ++it) {
        // The reference stays valid during the recursive call, which fills this member's own value
        // and does not add to `members`.
        auto& m = members.emplace_back(std::string(it.key()), JsonValue{});
        to_value(it.value(), m.second);
      }
      // Sorting waits until the members are complete, since document order is what decides between
      // equal keys.
      sort_members(members);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------
// The text itself, walked beside the parsed elements

// Moves over the bytes of a text that the parser has accepted, so that members the
// records do not define can be copied as they were written. The parsed elements of an
// object come in document order, so a walk that moves over each member as its element is
// read stays on it; strings, the bulk of any request, are passed with memchr.
class RawText {
 public:
  // Keeps a view and allocates nothing. The walk checks little because it counts on balanced
  // brackets and closed strings, so it must not be given a text that has not been parsed
  // successfully.
  explicit RawText(std::string_view text) : p_(text.data()), n_(text.size()) {}

  std::size_t skip_space(std::size_t at) const {
    while (at < n_ && is_space(p_[at])) ++at;
    return at;
  }

  // `at` is an opening quote; the offset just past the closing one. `decoded`, when
  // known, is the length of the string's parsed value: an escape is never shorter than
  // what it stands for, so the closing quote is not before that many bytes.
  std::size_t string_end(std::size_t at, std::size_t decoded = 0) const {
    // `first` stays at the start of the string's contents even when the search begins further on,
    // because the backslash count below may have to reach back before `from`.
    const char* const first = p_ + at + 1;
    const char* const end = p_ + n_;
    // For `"a\"b"` the parsed value has 3 bytes, so the search starts at the `b` and goes past the
    // escaped quote without looking at it. The limit keeps `from` within the text.
    const char* from = first + std::min(decoded, static_cast<std::size_t>(end - first));
    for (;;) {
      const auto* q =
          static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
      if (q == nullptr) return n_;
      // Walks back over the backslashes right before the quote. An even number are escapes of each
      // other and the quote closes the string, as in `\\"`; with an odd number the last one
      // escapes the quote, and the search goes on behind it.
      const char* run = q;
      while (run > first && run[-1] == '\\') --run;
      if (((q - run) & 1) == 0) return static_cast<std::size_t>(q - p_) + 1;
      from = q + 1;
    }
  }

  // The offset just past the value that starts at `at`.
  std::size_t value_end(std::size_t at) const {
    if (at >= n_) return n_;
    const char c = p_[at];
    if (c == '"') return string_end(at);
    // Numbers, booleans and null have no closing mark, so they end at white space, a comma, a
    // closing bracket or the end of the text.
    if (c != '{' && c != '[') {
      while (at < n_ && !is_space(p_[at]) && p_[at] != ',' && p_[at] != '}' && p_[at] != ']') ++at;
      return at;
    }
    return container_end<false>(nullptr, at);
  }

  // Appends [begin, end) without the white space outside strings: one append per run of
  // bytes between white space, so a compact text is a single copy.
  void append_compact(std::string& out, std::size_t begin, std::size_t end) const {
    // `run` is the start of the bytes not yet copied. `{ "a b" : 1 }` is appended as `{`, `"a b"`,
    // `:`, `1` and `}`, which gives `{"a b":1}`.
    std::size_t run = begin;
    while (begin < end) {
      const char c = p_[begin];
      if (c == '"') {
        // Jumping over the whole string leaves its inner white space in the current run, so it is
        // copied unchanged.
        begin = string_end(begin);
      } else if (is_space(c)) {
        out.append(p_ + run, begin - run);
        while (begin < end && is_space(p_[begin])) ++begin;
        run = begin;
      } else {
        ++begin;
      }
    }
    // string_end() searches the whole text, not just this range, so `begin` can overshoot an `end`
    // that lies inside a string; the minimum cuts the last run off at `end`.
    out.append(p_ + run, std::min(begin, end) - run);
  }

  // Appends the value that starts at `at` in compact form, in the same pass that finds
  // its end; the offset just past the value.
  std::size_t copy_value(std::string& out, std::size_t at) const {
    if (at >= n_) return n_;
    const char c = p_[at];
    // A scalar has no white space outside a string, so its bytes are copied as they stand.
    if (c != '{' && c != '[') {
      const std::size_t end = value_end(at);
      out.append(p_ + at, end - at);
      return end;
    }
    return container_end<true>(&out, at);
  }

  // Reading past the end gives a NUL, so the callers can test for a comma without checking the
  // offset first.
  char at(std::size_t i) const { return i < n_ ? p_[i] : '\0'; }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  // The offset just past the object or array that starts at `at`; with `Copy`, its bytes
  // without the white space outside strings are appended to `out` on the way.
  template <bool Copy>
  std::size_t container_end(std::string* out, std::size_t at) const {
    // One counter serves both kinds of bracket, since the text is known to nest properly. For `[1,
    // {"a":2}]` the depth goes 1, 2, 1, 0, and with `Copy` the runs `[1,` and `{"a":2}]` are
    // appended.
    std::size_t run = at;
    std::size_t depth = 0;
    while (at < n_) {
      const char d = p_[at];
      if (d == '"') {
        // Passing over strings whole keeps a bracket inside a string from changing the depth.
        at = string_end(at);
        continue;
      }
      if (Copy && is_space(d)) {
        out->append(p_ + run, at - run);
        while (at < n_ && is_space(p_[at])) ++at;
        run = at;
        continue;
      }
      // The step comes before the depth test so that, on leaving the loop, `at` is already past
      // the closing bracket and the final run includes it.
      ++at;
      if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        break;
      }
    }
    if (Copy) out->append(p_ + run, at - run);
    return at;
  }

  const char* p_;
  std::size_t n_;
};

// Maps parsed elements onto the records while `pos_` follows the same values in the original text.
// The bool methods return false with `failure` filled in, and each enclosing object or list then
// adds its step to the path. After a failure neither `pos_` nor the half-filled record is of use.
class Reader {
 public:
  // `text` is the original text even if Document parsed a rewritten one: the members and their
  // order are the same, and copying from here keeps big integers as they were written.
  explicit Reader(std::string_view text) : raw_(text), text_(text) {}

  Failure failure;

  bool fail(std::string message) {
    // Starting afresh drops the path and flags of an inner attempt. When content() replaces an
    // error from within a part, the path therefore ends at `content` and does not go on into the
    // list.
    failure = Failure{};
    failure.message = std::move(message);
    return false;
  }

  bool type_error(dom::element e, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe(e), expected));
  }

  bool duplicate(std::string_view key) {
    // fail() resets the whole failure, so the marks for a repeated key have to be set after it.
    fail(fmt::format("duplicate field `{}`", key));
    failure.duplicate = true;
    failure.duplicate_key = std::string(key);
    return false;
  }

  // Every read starts with pos_ on the first byte of its value and, when it succeeds,
  // leaves it just past that value.
  void begin_value() { pos_ = raw_.skip_space(pos_); }
  void skip_value() { pos_ = raw_.value_end(pos_); }

  // Goes once over the members of an object record: `on_member(index, value)` for each
  // key of `keys`, repeated keys refused, other members appended to `extra` as written
  // (or passed over when `extra` is null), then the required ones (a bit per index)
  // checked in declaration order.
  template <std::size_t N, class OnMember>
  bool record(dom::element e, std::string_view what, const Keys<N>& keys, std::uint32_t required,
              ExtraMembers* extra, OnMember&& on_member) {
    // `what` completes the "expected" part of the message when the value is no object.
    if (e.type() != Type::OBJECT) return type_error(e, what);
    const dom::object obj = e.get_object().value_unsafe();
    std::uint32_t seen = 0;
    ++pos_;  // '{'
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      // This is the unescaped key, so a known key written with escapes is still recognised; the
      // raw walk below is what finds its spelling in the text.
      const std::string_view key = it.key();
      const std::size_t key_begin = raw_.skip_space(pos_);
      const std::size_t key_end = raw_.string_end(key_begin);
      // Steps over white space, the colon and more white space, which puts pos_ on the first byte
      // of the value as the readers require.
      pos_ = raw_.skip_space(raw_.skip_space(key_end) + 1);  // past ':'
      std::size_t index = 0;
      while (index < N && keys[index] != key) ++index;
      if (index == N) {
        // Each kept member starts with a comma and keeps its key's quotes and escapes: an unknown
        // `"x" : [1, 2]` adds `,"x":[1,2]`. Unknown keys are not checked for repeats, so both
        // copies of one are kept.
        if (extra != nullptr) {
          *extra += ',';
          extra->append(text_of(key_begin, key_end));
          *extra += ':';
          pos_ = raw_.copy_value(*extra, pos_);
        } else {
          skip_value();
        }
      } else {
        // A key counts as seen whatever its value, so `"stop":null` followed by `"stop":"a"` is
        // refused as well.
        if ((seen & bit(index)) != 0) return duplicate(key);
        seen |= bit(index);
        if (!on_member(index, it.value())) {
          // Added after the inner read has failed, since fail() clears the steps; this is what
          // makes the path grow from the inside out.
          failure.steps.push_back(syntax::Step{.key = std::string(key), .is_key = true});
          return false;
        }
      }
      pos_ = raw_.skip_space(pos_);
      // Passes the comma between members. After the last member there is none, and pos_ rests on
      // the closing brace.
      if (raw_.at(pos_) == ',') ++pos_;
    }
    pos_ = raw_.skip_space(pos_) + 1;  // '}'
    // With bits 0 and 1 required and just bit 1 seen, `missing` is 1, its lowest set bit is 0 and
    // the first key is named. No step is added here, so the error points at the object itself.
    if (const std::uint32_t missing = required & ~seen; missing != 0) {
      return fail(fmt::format("missing field `{}`",
                              keys[static_cast<std::size_t>(std::countr_zero(missing))]));
    }
    return true;
  }

  template <class T, class ReadOne>
  bool list(dom::element e, std::vector<T>& out, ReadOne&& read_one) {
    if (e.type() != Type::ARRAY) return type_error(e, "a sequence");
    const dom::array arr = e.get_array().value_unsafe();
    out.reserve(arr.size());
    ++pos_;  // '['
    std::size_t index = 0;
    for (dom::element item : arr) {
      begin_value();
      // The new item is filled in place, so on failure a partly read one is left at the end of
      // `out`.
      if (!read_one(item, out.emplace_back())) {
        // The step has no key, which makes data_error() print it as an index such as `[2]`.
        failure.steps.push_back(syntax::Step{.index = index});
        return false;
      }
      pos_ = raw_.skip_space(pos_);
      if (raw_.at(pos_) == ',') ++pos_;
      ++index;
    }
    pos_ = raw_.skip_space(pos_) + 1;  // ']'
    return true;
  }

  bool string(dom::element e, std::string& out) {
    if (e.type() != Type::STRING) return type_error(e, "a string");
    out.assign(e.get_string().value_unsafe());
    // Giving the length of the parsed text lets the search for the closing quote skip most of a
    // long string.
    pos_ = raw_.string_end(pos_, out.size());
    return true;
  }

  bool boolean(dom::element e, bool& out) {
    if (e.type() != Type::BOOL) return type_error(e, "a boolean");
    out = e.get_bool().value_unsafe();
    skip_value();
    return true;
  }

  template <class U>
  bool unsigned_int(dom::element e, U& out, const char* name) {
    constexpr auto max = std::numeric_limits<U>::max();
    // simdjson reports an integer as UINT64 when it does not fit a signed 64-bit one, so ordinary
    // positive numbers arrive as INT64 and both cases need a range check.
    switch (e.type()) {
      case Type::INT64: {
        const std::int64_t v = e.get_int64().value_unsafe();
        // The sign is tested first because the cast would turn a negative number into a huge
        // positive one. For a 32-bit target 4294967295 passes, while 4294967296 and -1 are
        // refused.
        if (v < 0 || static_cast<std::uint64_t>(v) > max) {
          return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
        }
        out = static_cast<U>(v);
        skip_value();
        return true;
      }
      case Type::UINT64: {
        const std::uint64_t v = e.get_uint64().value_unsafe();
        if (v > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
        out = static_cast<U>(v);
        skip_value();
        return true;
      }
      // A fraction or exponent is refused even when the value is whole, as in 1.0. The integer
      // name is stored after type_error(), which clears the failure; data_error() uses it to
      // reword the message for a literal that is really an integer.
      case Type::DOUBLE:
        type_error(e, name);
        failure.integer_type = name;
        return false;
      default: return type_error(e, name);
    }
  }

  bool f32(dom::element e, float& out) {
    switch (e.type()) {
      // Integers need no overflow test, since the whole 64-bit range lies far inside that of
      // float. They may lose precision: 16777217 becomes 16777216.
      case Type::INT64: out = static_cast<float>(e.get_int64().value_unsafe()); break;
      case Type::UINT64: out = static_cast<float>(e.get_uint64().value_unsafe()); break;
      case Type::DOUBLE: {
        const double v = e.get_double().value_unsafe();
        // The limit lies half a float step above the largest float. 3.4028235e38 is below it and
        // rounds to that largest float, while 3.5e38 would become infinity and is refused.
        if (std::fabs(v) >= kF32Overflow) {
          std::string shown;
          text::append_json_f64(shown, v);
          return fail(fmt::format("invalid value: floating point `{}`, expected f32", shown));
        }
        out = static_cast<float>(v);
        break;
      }
      default: return type_error(e, "f32");
    }
    skip_value();
    return true;
  }

  // The value as the client wrote it, in compact form.
  void raw(RawJson& out) {
    // copy_value() appends, so earlier contents have to go first.
    out.json.clear();
    pos_ = raw_.copy_value(out.json, pos_);
  }

  // Optional members: JSON null is the same as a missing key.
  template <class T, class ReadOne>
  bool optional(dom::element e, std::optional<T>& out, ReadOne&& read_one) {
    if (e.type() == Type::NULL_VALUE) {
      // The key was present, so its value still has to be walked over in the text although nothing
      // is stored.
      out.reset();
      skip_value();
      return true;
    }
    // The value is created before it is read, so a failed read leaves a filled optional;
    // read_record() drops the whole record in that case.
    return read_one(e, out.emplace());
  }

  bool optional_string(dom::element e, std::optional<std::string>& out) {
    return optional(e, out, [&](dom::element v, std::string& s) { return string(v, s); });
  }

  // --- request records ---

  bool request(dom::element e, ChatCompletionRequest& r) {
    // Skips white space before the root value. Nested readers need no such step, because record()
    // and list() put pos_ on the value before calling them.
    begin_value();
    // Bits 0 and 1 make "model" and "messages" required. Members with unknown keys are collected
    // in r.extra.
    return record(
        e, "struct ChatCompletionRequest", kRequestKeys, bit(0) | bit(1), &r.extra,
        [&](std::size_t index, dom::element v) {
          switch (index) {
            case 0: return string(v, r.model);
            case 1: return messages(v, r.messages);
            case 2:
              return optional(v, r.temperature,
                              [&](dom::element x, float& f) { return f32(x, f); });
            case 3:
              return optional(v, r.top_p, [&](dom::element x, float& f) { return f32(x, f); });
            case 4:
              return optional(v, r.max_tokens, [&](dom::element x, std::uint32_t& n) {
                return unsigned_int(x, n, "u32");
              });
            case 5:
              return optional(v, r.stream, [&](dom::element x, bool& b) { return boolean(x, b); });
            case 6:
              return optional(v, r.stream_options, [&](dom::element x, StreamOptions& s) {
                return stream_options(x, s);
              });
            case 7:
              return optional(v, r.tools, [&](dom::element x, std::vector<Tool>& tools) {
                // The lambda's parameter hides the method of the same name, hence the explicit
                // `this`; the same goes for `stop` further down.
                return list(x, tools,
                            [&](dom::element t, Tool& tool) { return this->tool(t, tool); });
              });
            case 8:
              return optional(v, r.tool_choice,
                              [&](dom::element x, ToolChoice& c) { return tool_choice(x, c); });
            default:
              return optional(v, r.stop,
                              [&](dom::element x, Stop& stop) { return this->stop(x, stop); });
          }
        });
  }

  // One text, or else a list of texts.
  bool stop(dom::element e, Stop& out) {
    if (e.type() == Type::STRING) return string(e, out.emplace<std::string>());
    auto& list_out = out.emplace<std::vector<std::string>>();
    // Checked here and not left to list(), whose message would name just the sequence and not the
    // string that is accepted too.
    if (e.type() != Type::ARRAY) return type_error(e, "a string or a sequence");
    return list(e, list_out, [&](dom::element s, std::string& one) { return string(s, one); });
  }

  bool messages(dom::element e, std::vector<ChatMessage>& out) {
    return list(e, out, [&](dom::element m, ChatMessage& msg) { return message(m, msg); });
  }

  bool message(dom::element e, ChatMessage& m) {
    // Tells a message without the key from one with `"content": null`. Both end up as NoContent,
    // and the `null` flag keeps them apart.
    bool has_content = false;
    const bool ok = record(
        e, "struct ChatMessage", kMessageKeys, bit(0), &m.extra,
        [&](std::size_t index, dom::element v) {
          switch (index) {
            case 0: return role(v, m);
            // Set before the value is read, since it records that the key is there and not what it
            // holds.
            case 1: has_content = true; return content(v, m.content);
            case 2: return optional_string(v, m.name);
            case 3: return optional_string(v, m.tool_call_id);
            default:
              return optional(v, m.tool_calls, [&](dom::element x, std::vector<ToolCall>& calls) {
                return list(x, calls,
                            [&](dom::element c, ToolCall& call) { return tool_call(c, call); });
              });
          }
        });
    if (ok && !has_content) m.content.value = NoContent{.null = false};
    return ok;
  }

  bool role(dom::element e, ChatMessage& m) {
    if (e.type() != Type::STRING) return type_error(e, "a string");
    const std::string_view s = e.get_string().value_unsafe();
    if (s == "system") {
      m.role = Role::System;
    } else if (s == "user") {
      m.role = Role::User;
    } else if (s == "assistant") {
      m.role = Role::Assistant;
    } else if (s == "tool") {
      m.role = Role::Tool;
    } else {
      // An unknown role is no error: its text is kept in other_role beside the marker value.
      m.role = Role::Other;
      m.other_role.assign(s);
    }
    pos_ = raw_.string_end(pos_, s.size());
    return true;
  }

  // A string, an array of parts, or null; the attempts' own errors are not reported.
  bool content(dom::element e, MessageContent& out) {
    const Type t = e.type();
    if (t == Type::STRING) {
      const auto& text = out.value.emplace<std::string>(e.get_string().value_unsafe());
      pos_ = raw_.string_end(pos_, text.size());
      return true;
    }
    if (t == Type::NULL_VALUE) {
      out.value = NoContent{.null = true};
      skip_value();
      return true;
    }
    if (t == Type::ARRAY) {
      auto& parts = out.value.emplace<std::vector<ContentPart>>();
      // If any part fails, control falls through to the general error below, which replaces the
      // part's own.
      if (list(e, parts, [&](dom::element p, ContentPart& part) { return content_part(p, part); }))
        return true;
    }
    return fail("data did not match any variant of untagged enum MessageContent");
  }

  // A part's members are gathered first: which of them belong to the part depends on
  // its type, and the others are kept as written.
  struct PartMember {
    // The offsets point into the original text, so a member can be read or copied later, after the
    // walk has moved on.
    dom::element value;
    std::size_t key_begin = 0;
    std::size_t key_end = 0;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
    std::size_t index = 0;  // into kPartKeys; kPartKeys.size() for other keys
  };

  bool content_part(dom::element e, ContentPart& out) {
    if (e.type() != Type::OBJECT) return type_error(e, "internally tagged enum ContentPart");
    const dom::object obj = e.get_object().value_unsafe();
    // Kept for a part of unknown type, which is copied as a whole from here.
    const std::size_t object_begin = pos_;
    // Indexed like kPartKeys; an entry has meaning only if its bit in `present` is set.
    std::array<PartMember, 3> known{};
    std::uint32_t present = 0;
    std::vector<PartMember> others;
    ++pos_;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      PartMember m{.value = it.value()};
      m.key_begin = raw_.skip_space(pos_);
      m.key_end = raw_.string_end(m.key_begin);
      m.value_begin = raw_.skip_space(raw_.skip_space(m.key_end) + 1);
      // The value is passed over unread, because the type that decides its meaning may come later
      // in the object.
      m.value_end = raw_.value_end(m.value_begin);
      pos_ = raw_.skip_space(m.value_end);
      if (raw_.at(pos_) == ',') ++pos_;
      const std::string_view key = it.key();
      while (m.index < kPartKeys.size() && kPartKeys[m.index] != key) ++m.index;
      if (m.index == kPartKeys.size()) {
        others.push_back(m);
        continue;
      }
      if ((present & bit(m.index)) != 0) return duplicate(key);
      present |= bit(m.index);
      known[m.index] = m;
    }
    pos_ = raw_.skip_space(pos_) + 1;
    // Remembered because `take` moves pos_ back into the object to read a member.
    const std::size_t object_end = pos_;
    if ((present & bit(0)) == 0) return fail("missing field `type`");
    const dom::element tag = known[0].value;
    if (tag.type() != Type::STRING) {
      return member(tag, "type",
                    [&](dom::element v) { return type_error(v, "variant identifier"); });
    }
    const std::string_view name = tag.get_string().value_unsafe();
    // Reads the part's own member `index`, then keeps every member but the type and it.
    const auto take = [&](std::size_t index, ExtraMembers& extra, auto&& read_one) {
      if ((present & bit(index)) == 0)
        return fail(fmt::format("missing field `{}`", kPartKeys[index]));
      // Back to the member's own value, where its reader expects pos_ to be.
      pos_ = known[index].value_begin;
      if (!member(known[index].value, kPartKeys[index], read_one)) return false;
      // The member that belongs to the other part type is treated as foreign and kept: a text part
      // that also has "image_url" carries it in `extra`.
      const std::size_t other = index == 1 ? 2 : 1;
      if ((present & bit(other)) != 0) others.push_back(known[other]);
      // The known member was appended last, so sorting by position restores the written order. For
      // `{"type":"text","image_url":5,"text":"a","x":1}` the result is `,"image_url":5,"x":1`.
      std::sort(others.begin(), others.end(),
                [](const PartMember& a, const PartMember& b) { return a.key_begin < b.key_begin; });
      for (const auto& m : others) {
        extra += ',';
        extra.append(text_of(m.key_begin, m.key_end));
        extra += ':';
        raw_.append_compact(extra, m.value_begin, m.value_end);
      }
      // The reader stopped behind its own member, but the caller goes on from the end of the whole
      // part.
      pos_ = object_end;
      return true;
    };
    if (name == "text") {
      auto& part = out.emplace<TextPart>();
      return take(1, part.extra, [&](dom::element v) { return string(v, part.text); });
    }
    if (name == "image_url") {
      auto& part = out.emplace<ImagePart>();
      return take(2, part.extra, [&](dom::element v) { return image_url(v, part.image_url); });
    }
    // Any other type name is accepted. The whole object is stored, its type member included, and
    // pos_ already stands behind it.
    auto& part = out.emplace<OtherPart>();
    part.type.assign(name);
    raw_.append_compact(part.object.json, object_begin, object_end);
    return true;
  }

  // Reads a member outside record()'s loop, adding its key to the path on failure.
  template <class ReadOne>
  bool member(dom::element v, std::string_view key, ReadOne&& read_one) {
    if (read_one(v)) return true;
    failure.steps.push_back(syntax::Step{.key = std::string(key), .is_key = true});
    return false;
  }

  bool image_url(dom::element e, ImageUrl& out) {
    return record(e, "struct ImageUrl", kImageUrlKeys, bit(0), &out.extra,
                  [&](std::size_t index, dom::element v) {
                    // The url has to be a string, while a null "detail" counts as absent.
                    return index == 0 ? string(v, out.url) : optional_string(v, out.detail);
                  });
  }

  bool tool_call(dom::element e, ToolCall& out) {
    return record(e, "struct ToolCall", kToolCallKeys, bit(0) | bit(1) | bit(2), &out.extra,
                  [&](std::size_t index, dom::element v) {
                    switch (index) {
                      case 0: return string(v, out.id);
                      case 1: return string(v, out.type);
                      default:
                        // A nested record with its own unknown members; if it fails, the outer
                        // record() adds the "function" step to the path.
                        return record(v, "struct ToolCallFunction", kToolCallFunctionKeys,
                                      bit(0) | bit(1), &out.function.extra,
                                      [&](std::size_t i, dom::element x) {
                                        return string(
                                            x, i == 0 ? out.function.name : out.function.arguments);
                                      });
                    }
                  });
  }

  bool tool(dom::element e, Tool& out) {
    return record(
        e, "struct Tool", kToolKeys, bit(0), &out.extra, [&](std::size_t index, dom::element v) {
          // Just the type is required. A missing or null "function" leaves the optional empty, so
          // tools of other types pass with their members in `extra`.
          if (index == 0) return string(v, out.type);
          return optional(v, out.function,
                          [&](dom::element f, ToolFunction& fn) { return tool_function(f, fn); });
        });
  }

  bool tool_function(dom::element e, ToolFunction& out) {
    return record(e, "struct ToolFunction", kToolFunctionKeys, bit(0), &out.extra,
                  [&](std::size_t i, dom::element x) {
                    switch (i) {
                      case 0: return string(x, out.name);
                      case 1: return optional_string(x, out.description);
                      // Taken as raw text without going through optional(), so a null is stored as
                      // the text `null` and stays distinct from a missing key.
                      default: raw(out.parameters.emplace()); return true;
                    }
                  });
  }

  // A string, or else a choice object; the attempts' own errors are not reported.
  bool tool_choice(dom::element e, ToolChoice& out) {
    const Type t = e.type();
    if (t == Type::STRING) {
      // The string is not checked against known choices; it is stored as it comes.
      const auto& text = out.emplace<std::string>(e.get_string().value_unsafe());
      pos_ = raw_.string_end(pos_, text.size());
      return true;
    }
    if (t == Type::OBJECT) {
      auto& obj = out.emplace<ToolChoiceObject>();
      const bool ok =
          record(e, "struct ToolChoiceObject", kToolChoiceKeys, bit(0), &obj.extra,
                 [&](std::size_t index, dom::element v) {
                   if (index == 0) return string(v, obj.type);
                   return optional(v, obj.function, [&](dom::element f, ToolChoiceFunction& fn) {
                     return record(f, "struct ToolChoiceFunction", kToolChoiceFunctionKeys, bit(0),
                                   &fn.extra,
                                   [&](std::size_t, dom::element x) { return string(x, fn.name); });
                   });
                 });
      // On failure the general error below replaces the record's own, so the path ends at the
      // choice.
      if (ok) return true;
    }
    return fail("data did not match any variant of untagged enum ToolChoice");
  }

  bool stream_options(dom::element e, StreamOptions& out) {
    return record(e, "struct StreamOptions", kStreamOptionsKeys, 0, &out.extra,
                  [&](std::size_t, dom::element v) {
                    return optional(v, out.include_usage,
                                    [&](dom::element x, bool& b) { return boolean(x, b); });
                  });
  }

  // --- response records ---

  bool response(dom::element e, ChatCompletionResponse& r) {
    begin_value();
    // 0x3f has a bit for each of the six keys, so all are required. The null in place of `extra`
    // means that unknown members are passed over and lost.
    return record(e, "struct ChatCompletionResponse", kResponseKeys, 0x3f, nullptr,
                  [&](std::size_t index, dom::element v) {
                    switch (index) {
                      case 0: return string(v, r.id);
                      case 1: return string(v, r.object);
                      case 2: return unsigned_int(v, r.created, "u64");
                      case 3: return string(v, r.model);
                      case 4:
                        return list(v, r.choices,
                                    [&](dom::element c, ChatCompletionChoice& choice) {
                                      return this->choice(c, choice);
                                    });
                      default: return usage(v, r.usage);
                    }
                  });
  }

  bool choice(dom::element e, ChatCompletionChoice& c) {
    return record(e, "struct ChatCompletionChoice", kChoiceKeys, 0x7, nullptr,
                  [&](std::size_t index, dom::element v) {
                    switch (index) {
                      case 0: return unsigned_int(v, c.index, "u32");
                      // Shares the request's message reader, so unknown members inside the message
                      // are kept although those of the choice itself are dropped.
                      case 1: return message(v, c.message);
                      default: return string(v, c.finish_reason);
                    }
                  });
  }

  bool usage(dom::element e, Usage& u) {
    return record(e, "struct Usage", kUsageKeys, 0x7, nullptr,
                  [&](std::size_t index, dom::element v) {
                    switch (index) {
                      case 0: return unsigned_int(v, u.prompt_tokens, "u32");
                      case 1: return unsigned_int(v, u.completion_tokens, "u32");
                      default: return unsigned_int(v, u.total_tokens, "u32");
                    }
                  });
  }

 private:
  // Does no bounds check: both offsets have to come from raw_, which walks this same text.
  std::string_view text_of(std::size_t begin, std::size_t end) const {
    return std::string_view(text_.data() + begin, end - begin);
  }

  RawText raw_;
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Turns a mapping failure into the error the callers see: path, message and the position
// of the element in the original text.
error::JsonError data_error(std::string_view text, Failure&& f) {
  // The steps were collected from the inside out and are needed from the root down, both for the
  // path and for finding the place.
  std::reverse(f.steps.begin(), f.steps.end());
  error::JsonError e{.syntax = false, .message = std::move(f.message)};
  for (const auto& step : f.steps) {
    // A dot goes between names but not before an index, so the steps messages, 0, role give
    // `messages[0].role`.
    if (step.is_key) {
      if (!e.path.empty()) e.path += '.';
      e.path += step.key;
    } else {
      e.path += fmt::format("[{}]", step.index);
    }
  }
  // If the path cannot be followed, the error points at the start of the text.
  std::size_t offset = syntax::locate(text, f.steps).value_or(0);
  // Moves the position from the object to its repeated key. The object's own position stands if
  // the key is not found.
  if (f.duplicate) offset = syntax::locate_key(text, offset, f.duplicate_key, 2).value_or(offset);
  if (f.integer_type != nullptr) {
    const std::string_view literal = syntax::number_at(text, offset);
    // A literal without a point or exponent is an integer that was read as a double for its size.
    // For max_tokens of 99999999999999999999 the message becomes "invalid value: integer
    // `99999999999999999999`, expected u32", while 1.5 keeps its type error.
    if (!literal.empty() && literal.find_first_of(".eE") == std::string_view::npos) {
      e.message = fmt::format("invalid value: integer `{}`, expected {}", literal, f.integer_type);
    }
  }
  const auto pos = syntax::position_of(text, offset);
  e.line = pos.line;
  e.column = pos.column;
  return e;
}

// The last member named `key` of an object, as a generic reading would keep it.
std::optional<dom::element> last_member(dom::element e, std::string_view key) {
  if (e.type() != Type::OBJECT) return std::nullopt;
  std::optional<dom::element> found;
  const dom::object obj = e.get_object().value_unsafe();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // The loop runs on after a match, so a later member of the same name replaces an earlier one.
    if (it.key_equals(key)) found = it.value();
  }
  return found;
}

// Yields a value for non-negative integers that fit 64 bits. A missing member, a negative number,
// a double or another type gives nothing, so callers cannot tell these apart.
std::optional<std::uint64_t> count_of(std::optional<dom::element> e) {
  if (!e) return std::nullopt;
  if (e->type() == Type::UINT64) return e->get_uint64().value_unsafe();
  if (e->type() == Type::INT64) {
    const std::int64_t v = e->get_int64().value_unsafe();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

template <class Record, class Read>
std::expected<Record, error::JsonError> read_record(std::string_view text, std::size_t capacity,
                                                    Read&& read) {
  // Has to live until the read is over: the elements belong to its parser, and for a large text
  // its destructor frees them. The record that is returned holds its own data.
  Document doc(text, capacity);
  auto root = doc.parse();
  if (!root) return std::unexpected(std::move(root.error()));
  Reader reader(text);
  Record out;
  if (!read(reader, *root, out))
    return std::unexpected(data_error(text, std::move(reader.failure)));
  return out;
}

}  // namespace

std::expected<ChatCompletionRequest, error::JsonError> read_request(std::string_view body) {
  // With the capacity equal to the size no spare bytes are claimed, so Document parses a padded
  // copy.
  return read_request(body, body.size());
}

// The caller vouches that `capacity` bytes from body.data() can be read. With enough of them
// behind the text the copy is saved.
std::expected<ChatCompletionRequest, error::JsonError> read_request(std::string_view body,
                                                                    std::size_t capacity) {
  return read_record<ChatCompletionRequest>(
      body, capacity,
      [](Reader& r, dom::element e, ChatCompletionRequest& out) { return r.request(e, out); });
}

std::expected<ChatCompletionResponse, error::JsonError> read_response(std::string_view body) {
  return read_response(body, body.size());
}

std::expected<ChatCompletionResponse, error::JsonError> read_response(std::string_view body,
                                                                      std::size_t capacity) {
  return read_record<ChatCompletionResponse>(
      body, capacity,
      [](Reader& r, dom::element e, ChatCompletionResponse& out) { return r.response(e, out); });
}

std::expected<JsonValue, error::JsonError> parse_json(std::string_view text) {
  Document doc(text, text.size());
  auto root = doc.parse();
  // Errors come from parsing alone here, as a generic value takes whatever JSON holds.
  if (!root) return std::unexpected(std::move(root.error()));
  JsonValue out;
  to_value(*root, out);
  return out;
}

std::optional<UsageCounts> scan_usage(std::string_view json) {
  return scan_usage(json, json.size());
}

std::optional<UsageCounts> scan_usage(std::string_view json, std::size_t capacity) {
  // From this size on the text is scanned directly, which needs neither the parser's memory nor a
  // padded copy.
  if (json.size() >= kScanInPlaceFrom) return scan_usage_in_place(json);
  Document doc(json, capacity);
  auto root = doc.parse();
  // No result means the text is not acceptable JSON. Valid JSON without usage gives a result with
  // empty counts instead.
  if (!root) return std::nullopt;
  UsageCounts counts;
  const auto usage = last_member(*root, "usage");
  if (!usage) return counts;
  counts.prompt_tokens = count_of(last_member(*usage, "prompt_tokens"));
  counts.completion_tokens = count_of(last_member(*usage, "completion_tokens"));
  return counts;
}

// Checks the whole text before looking anything up, so the lookups work on well-formed JSON. It
// should answer as the parsed way in scan_usage() does, so a change to one of them calls for the
// same change to the other.
std::optional<UsageCounts> scan_usage_in_place(std::string_view json) {
  // Integers beyond 64 bits are valid here: the parser reads them as doubles, which are
  // no counts.
  if (syntax::find_fault(json)) return std::nullopt;
  UsageCounts counts;
  const auto usage = syntax::last_member_value(json, 0, "usage");
  if (!usage) return counts;
  // What count_of takes: an integer literal that the parser keeps as a 64-bit integer.
  const auto count_at = [json](std::optional<std::size_t> at) -> std::optional<std::uint64_t> {
    if (!at) return std::nullopt;
    const std::string_view token = syntax::number_at(json, *at);
    // An empty token means that no number stands there; a point or exponent marks a double, which
    // count_of() refuses too.
    if (token.empty() || token.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
    const char* last = token.data() + token.size();
    // from_chars takes no minus sign for unsigned types, so negative literals go through a signed
    // one. That lets `-0` count as 0, while -5 is refused.
    if (token.front() == '-') {
      std::int64_t v = 0;
      if (std::from_chars(token.data(), last, v).ec != std::errc{} || v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    }
    std::uint64_t v = 0;
    // Overflow is reported as an error, so 18446744073709551615 is accepted and the next integer
    // gives no count.
    if (std::from_chars(token.data(), last, v).ec != std::errc{}) return std::nullopt;
    return v;
  };
  counts.prompt_tokens = count_at(syntax::last_member_value(json, *usage, "prompt_tokens"));
  counts.completion_tokens = count_at(syntax::last_member_value(json, *usage, "completion_tokens"));
  return counts;
}

bool is_usage_only_chunk(std::string_view json) {
  Document doc(json, json.size());
  auto root = doc.parse();
  if (!root) return false;
  const auto choices = last_member(*root, "choices");
  const auto usage = last_member(*root, "usage");
  // `{"choices":[],"usage":{}}` qualifies; a missing or filled "choices", or a null "usage", does
  // not.
  return choices && choices->type() == Type::ARRAY &&
         choices->get_array().value_unsafe().size() == 0 && usage && usage->type() == Type::OBJECT;
}

std::optional<RelayedFacts> scan_relayed(std::string_view json, std::string_view inner) {
  Document doc(json, json.size());
  auto root = doc.parse();
  if (!root) return std::nullopt;
  RelayedFacts facts;
  const auto text_of = [](std::optional<dom::element> e) -> std::optional<std::string> {
    if (!e || e->type() != Type::STRING) return std::nullopt;
    // Copied into a string of its own, because the facts outlive the parser's hold on this
    // document.
    return std::string(e->get_string().value_unsafe());
  };
  // Taken from the root even if `inner` names a nested object; the other facts come from that
  // object.
  facts.type = text_of(last_member(*root, "type"));
  dom::element from = *root;
  if (!inner.empty()) {
    const auto nested = last_member(*root, inner);
    // Without the nested object the result still carries the type, and the other facts keep their
    // defaults.
    if (!nested || nested->type() != Type::OBJECT) return facts;
    from = *nested;
  }
  facts.model = text_of(last_member(from, "model"));
  const auto stream = last_member(from, "stream");
  // A missing "stream" or one that is not a boolean counts as false.
  facts.stream = stream && stream->type() == Type::BOOL && stream->get_bool().value_unsafe();
  // If "usage" is not an object, last_member() finds nothing in it and the counts stay empty.
  if (const auto usage = last_member(from, "usage")) {
    facts.input_tokens = count_of(last_member(*usage, "input_tokens"));
    facts.output_tokens = count_of(last_member(*usage, "output_tokens"));
    facts.prompt_tokens = count_of(last_member(*usage, "prompt_tokens"));
  }
  return facts;
}

}  // namespace quellmir::types
