// Reading a Config from YAML text: the sections and keys of the schema, typed by the
// YAML 1.2 core schema, with absent parts filled from their defaults.

#include <array>
#include <bitset>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <variant>

#include <locale.h>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/utf8.hpp"
#include "config/yaml_tree.hpp"

namespace quellmir::config {

namespace {

using yaml::Node;
using yaml::Tree;
using Result = std::expected<void, error::YamlError>;

// resolve() appends a short name to this prefix and compares the whole string, so an integer tag
// matches only in its full form `tag:yaml.org,2002:int`.
constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// ---- scalar resolution ------------------------------------------------------------

struct Scalar {
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, String };
  // String is the default kind, so a bare Scalar{} means "a string". The characters are not kept
  // here; read_value takes them from the node.
  Kind kind = Kind::String;
  bool boolean = false;
  // Int: magnitude and sign; `overflow` when the magnitude does not fit in 64 bits.
  bool negative = false;
  bool overflow = false;
  // Stays 0 when `overflow` is set, because std::from_chars leaves its output alone on a range
  // error. A 0 here is a real zero only while `overflow` is false.
  std::uint64_t magnitude = 0;
  // Int and Float: the value as a double.
  double number = 0.0;
};

bool is_digits(std::string_view s, int base) {
  // Refusing an empty text keeps a bare `0x`, `0o`, `+` or `-` from counting as an integer once
  // resolve_int has cut the prefix off.
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16  ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : base == 8 ? (c >= '0' && c <= '7')
                                : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The match is exact and case-sensitive: `True` is in the list for booleans, `tRue` is not and
// ends up as a string.
bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (s == x) return true;
  return false;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  // Moves the shared `i` past a run of digits and returns its length; the caller decides whether a
  // length of 0 is an error.
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A leading dot needs a digit after it: `.5` matches, `.` does not.
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The length is ignored because digits after the dot are optional once some stand before it,
      // so `1.` is a float.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover text fails the match. For `1.2.3` the scan stops at the second dot with `i` at 3 of
  // 5, so the text is no float.
  return i == s.size();
}

// Decimal text to double, independent of the process locale; overflow gives ±inf.
double decimal_to_double(std::string_view s) {
  // Created once, on first use, and kept for the life of the process. Under a process locale with
  // a decimal comma, plain strtod would stop at the dot and read `0.7` as 0.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminating NUL, which a string_view does not promise.
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// The prefixed forms take no sign: `-0x10` enters the sign branch, leaves `0x10` and fails the
// decimal digit check. A leading zero alone does not select octal, so `010` is ten.
std::optional<Scalar> resolve_int(std::string_view s) {
  Scalar r;
  r.kind = Scalar::Kind::Int;
  std::string_view digits = s;
  int base = 10;
  if (s.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    r.negative = s[0] == '-';
    digits.remove_prefix(1);
  }
  if (!is_digits(digits, base)) return std::nullopt;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), r.magnitude, base);
  // Only digits of the base are left by now, so size is what can still go wrong:
  // `18446744073709551616` is 2^64, one more than fits. This is recorded and not rejected, because
  // the text is still an integer and a float field can use its value.
  if (ec == std::errc::result_out_of_range) {
    r.overflow = true;
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  if (base == 10) {
    // Converted from the text and not from `magnitude`, which has no sign and is 0 after an
    // overflow.
    r.number = decimal_to_double(s);
  } else {
    r.number =
        r.overflow ? std::numeric_limits<double>::infinity() : static_cast<double>(r.magnitude);
  }
  // Clearing the sign lets `-0` pass the unsigned check in read_value. An overflowed number also
  // has magnitude 0, hence the extra test: `-18446744073709551616` must stay negative.
  if (r.negative && r.magnitude == 0 && !r.overflow) r.negative = false;  // -0 is 0
  return r;
}

// The special names need lists of their own because is_core_float accepts numerals only. NaN is
// listed without a sign, so `-.nan` is not a float.
std::optional<Scalar> resolve_float(std::string_view s) {
  Scalar r;
  r.kind = Scalar::Kind::Float;
  if (one_of(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    r.number = std::numeric_limits<double>::infinity();
  } else if (one_of(s, {"-.inf", "-.Inf", "-.INF"})) {
    r.number = -std::numeric_limits<double>::infinity();
  } else if (one_of(s, {".nan", ".NaN", ".NAN"})) {
    r.number = std::numeric_limits<double>::quiet_NaN();
  } else if (is_core_float(s)) {
    r.number = decimal_to_double(s);
  } else {
    return std::nullopt;
  }
  return r;
}

// The empty text counts as null. resolve() calls this only for untagged plain scalars or under an
// explicit null tag, so a quoted empty text without a tag stays a string.
std::optional<Scalar> resolve_null(std::string_view s) {
  if (!one_of(s, {"", "~", "null", "Null", "NULL"})) return std::nullopt;
  return Scalar{.kind = Scalar::Kind::Null};
}

std::optional<Scalar> resolve_bool(std::string_view s) {
  if (one_of(s, {"true", "True", "TRUE"}))
    return Scalar{.kind = Scalar::Kind::Bool, .boolean = true};
  if (one_of(s, {"false", "False", "FALSE"}))
    return Scalar{.kind = Scalar::Kind::Bool, .boolean = false};
  return std::nullopt;
}

// What a scalar node stands for by the core schema and its tag, or an error text for a
// tag that does not fit the text (or is not one of the core scalar tags).
std::expected<Scalar, std::string> resolve(const Node& n) {
  const std::string_view tag = n.tag;
  if (tag.empty()) {
    // Quoting turns typing off: `5` is an integer, `"5"` is a string.
    if (!n.plain) return Scalar{};
    if (auto r = resolve_null(n.text)) return *r;
    if (auto r = resolve_bool(n.text)) return *r;
    // Integers must be tried before floats. is_core_float also accepts bare digits, so in the
    // other order `12` would become a Float and the integer fields would refuse it.
    if (auto r = resolve_int(n.text)) return *r;
    if (auto r = resolve_float(n.text)) return *r;
    return Scalar{};
  }
  // "!" marks a non-plain scalar: always a string.
  if (tag == "!" || tag == std::string(kCoreTag) + "str") return Scalar{};
  // Under an explicit tag only the matching resolver runs and `plain` is not consulted, so a
  // quoted `5` tagged as int is an integer.
  std::optional<Scalar> r;
  if (tag == std::string(kCoreTag) + "null") {
    r = resolve_null(n.text);
  } else if (tag == std::string(kCoreTag) + "bool") {
    r = resolve_bool(n.text);
  } else if (tag == std::string(kCoreTag) + "int") {
    r = resolve_int(n.text);
  } else if (tag == std::string(kCoreTag) + "float") {
    r = resolve_float(n.text);
    // `0x10` is not a core float, but under a float tag resolve_int still supplies 16.0 in
    // `number`, so changing the kind afterwards is enough.
    if (!r) r = resolve_int(n.text);
    if (r) r->kind = Scalar::Kind::Float;
  } else {
    return std::unexpected(fmt::format("unsupported tag `{}`", tag));
  }
  if (!r) return std::unexpected(fmt::format("invalid value `{}` for tag `{}`", n.text, tag));
  return *r;
}

// ---- error texts -----------------------------------------------------------------

// At most this many bytes of a scalar go into a message, cut at a character boundary.
constexpr std::size_t kQuoteLimit = 64;

std::string excerpt(std::string_view s) {
  if (s.size() <= kQuoteLimit) return std::string(s);
  // Index 64 exists, since the text is longer than 64 bytes. If a three-byte character fills bytes
  // 62 to 64, `cut` steps back from 64 over the continuation bytes to the lead byte at 62, and
  // bytes 0 to 61 are kept, so no character is split.
  std::size_t cut = kQuoteLimit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

// How a value shows in "invalid type: {found}".
std::string describe(const Tree& tree, std::size_t index) {
  const Node& n = tree.deref(index);
  switch (n.kind) {
    case Node::Kind::Sequence: return "a sequence";
    case Node::Kind::Mapping: return "a mapping";
    case Node::Kind::Alias:
    case Node::Kind::Scalar: break;
  }
  auto r = resolve(n);
  // A tag that does not resolve leaves no kind to name, so the raw text is shown as a string.
  // scalar_of reports such a tag itself; this case arises where a sequence or mapping was wanted.
  if (!r) return fmt::format("string `{}`", excerpt(n.text));
  switch (r->kind) {
    case Scalar::Kind::Null: return "null";
    case Scalar::Kind::Bool: return fmt::format("boolean `{}`", r->boolean);
    case Scalar::Kind::Int: return fmt::format("integer `{}`", excerpt(n.text));
    case Scalar::Kind::Float: return fmt::format("floating point `{}`", excerpt(n.text));
    case Scalar::Kind::String: break;
  }
  return fmt::format("string `{}`", excerpt(n.text));
}

error::YamlError at(const Tree& tree, std::size_t index, std::string message) {
  const Node& n = tree.nodes[index];  // the alias itself, where the user wrote the value
  return error::YamlError{std::move(message), n.line, n.column};
}

// describe() looks through an alias while at() does not, so the message names the type of the
// target but points at the alias. For an integer 5 where a string is wanted at `a.b` it reads:
// invalid type: integer `5`, expected a string for key `a.b`.
error::YamlError wrong_type(const Tree& tree, std::size_t index, std::string_view expected,
                            std::string_view key) {
  return at(tree, index,
            fmt::format("invalid type: {}, expected {} for key `{}`", describe(tree, index),
                        expected, key));
}

// ---- typed values ----------------------------------------------------------------

using Text = std::string;
using Texts = std::vector<std::string>;
using MaybeText = std::optional<std::string>;

// The wording that follows "expected" in the messages. A type added to Member needs a line here
// too, or its errors will say `?`.
template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  if constexpr (std::is_same_v<T, float>) return "f32";
  if constexpr (std::is_same_v<T, Text>) return "a string";
  if constexpr (std::is_same_v<T, MaybeText>) return "a string or null";
  if constexpr (std::is_same_v<T, Texts>) return "a sequence of strings";
  return "?";
}

// The scalar a value stands for, or why it is not a scalar of any use.
std::expected<Scalar, error::YamlError> scalar_of(const Tree& tree, std::size_t index,
                                                  std::string_view expected, std::string_view key) {
  const Node& n = tree.deref(index);
  // Sequences and mappings are refused before resolve() runs, because it judges a node by its text
  // and tag alone.
  if (n.kind != Node::Kind::Scalar) return std::unexpected(wrong_type(tree, index, expected, key));
  auto r = resolve(n);
  // A bad tag keeps the wording from resolve() and gains the key, so it does not read like a type
  // mismatch.
  if (!r) return std::unexpected(at(tree, index, fmt::format("{} for key `{}`", r.error(), key)));
  return *r;
}

// `T` selects the branch at compile time. `out` is assigned only after the checks have passed, so
// after an error it still holds its earlier value.
template <class T>
Result read_value(const Tree& tree, std::size_t index, std::string_view key, T& out) {
  constexpr std::string_view expected = type_name<T>();
  if constexpr (std::is_same_v<T, Texts>) {
    const Node& n = tree.deref(index);
    if (n.kind != Node::Kind::Sequence)
      return std::unexpected(wrong_type(tree, index, expected, key));
    // Items gather in a local list that replaces `out` at the end: a configured list overrides the
    // default one and does not add to it, and an empty sequence empties it.
    Texts items;
    items.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      std::string text;
      const std::string element_key = fmt::format("{}[{}]", key, i);
      // Each item goes through the string branch below, so an unquoted number in the list is an
      // error. A bad third item under `a.b` is reported as `a.b[2]`.
      if (auto r = read_value(tree, n.items[i], element_key, text); !r) return r;
      items.push_back(std::move(text));
    }
    out = std::move(items);
    return {};
  } else {
    auto s = scalar_of(tree, index, expected, key);
    if (!s) return std::unexpected(std::move(s.error()));
    const Node& n = tree.deref(index);
    if constexpr (std::is_same_v<T, Text>) {
      // Nothing is converted to text: an unquoted `8080` or `true` is an error for a string field,
      // and so is null. Quoting the value makes it a string.
      if (s->kind != Scalar::Kind::String)
        return std::unexpected(wrong_type(tree, index, expected, key));
      out = n.text;
    } else if constexpr (std::is_same_v<T, MaybeText>) {
      // An explicit null clears the optional, which differs from leaving the key out: that keeps
      // the default.
      if (s->kind == Scalar::Kind::Null) {
        out.reset();
      } else if (s->kind == Scalar::Kind::String) {
        out = n.text;
      } else {
        return std::unexpected(wrong_type(tree, index, expected, key));
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      if (s->kind != Scalar::Kind::Bool)
        return std::unexpected(wrong_type(tree, index, expected, key));
      out = s->boolean;
    } else if constexpr (std::is_same_v<T, float>) {
      // Integers are accepted as well, so `1` works like `1.0`; resolve_int fills `number` for
      // this purpose.
      if (s->kind != Scalar::Kind::Float && s->kind != Scalar::Kind::Int) {
        return std::unexpected(wrong_type(tree, index, expected, key));
      }
      out = static_cast<float>(s->number);
    } else {
      // Whatever reaches this branch must be an unsigned integer. A type added to Member without a
      // branch of its own, such as a signed integer, stops the build here.
      static_assert(std::is_unsigned_v<T>);
      if (s->kind != Scalar::Kind::Int)
        return std::unexpected(wrong_type(tree, index, expected, key));
      // All three tests are needed: `-5` has magnitude 5 and an overflowed number has magnitude 0,
      // so both would pass the range test alone. For a u8, 255 is accepted and 256 is refused.
      if (s->negative || s->overflow || s->magnitude > std::numeric_limits<T>::max()) {
        return std::unexpected(
            at(tree, index,
               fmt::format("invalid value: integer `{}`, expected {} for key `{}`", excerpt(n.text),
                           expected, key)));
      }
      out = static_cast<T>(s->magnitude);
    }
    return {};
  }
}

// ---- sections --------------------------------------------------------------------

template <class S>
using Member = std::variant<Text S::*, Texts S::*, MaybeText S::*, std::uint64_t S::*,
                            std::uint32_t S::*, std::uint8_t S::*, bool S::*, float S::*>;

// Ties a YAML key to a data member of `S`. The alternative held by the variant carries the
// member's type, and std::visit in read_section uses it to pick the matching read_value. A member
// whose type is not listed in Member does not compile.
template <class S>
struct Field {
  std::string_view key;
  Member<S> member;
};

// The key of a mapping entry when it is a plain text (anything else is never a field).
const std::string* key_text(const Tree& tree, std::size_t index) {
  // The returned pointer refers into the tree and must not outlive it. Quoting and tags play no
  // part, so `bind` and `"bind"` are the same key.
  const Node& k = tree.deref(index);
  return k.kind == Node::Kind::Scalar ? &k.text : nullptr;
}

// Walks the mapping once and stores each known key straight into `out`. Keys that are absent keep
// what `out` already held, which is how defaults survive. After an error `out` may be partly
// filled, so the caller has to discard it.
template <class S, std::size_t N>
Result read_section(const Tree& tree, std::size_t index, std::string_view section,
                    const std::array<Field<S>, N>& fields, S& out) {
  const Node& m = tree.deref(index);
  if (m.kind != Node::Kind::Mapping) {
    return std::unexpected(at(tree, index,
                              fmt::format("invalid type: {}, expected a mapping for section `{}`",
                                          describe(tree, index), section)));
  }
  std::bitset<N> seen;
  // Keys sit at even positions with their values right behind them. Testing `i + 1` guarantees
  // that the value exists, and unlike `size() - 1` it cannot wrap around for an empty mapping.
  for (std::size_t i = 0; i + 1 < m.items.size(); i += 2) {
    const std::string* key = key_text(tree, m.items[i]);
    if (key == nullptr) continue;
    for (std::size_t f = 0; f < N; ++f) {
      // A key that matches no field leaves the inner loop with nothing done, so unknown keys are
      // skipped without an error.
      if (fields[f].key != *key) continue;
      // `seen` is indexed by field, and the error points at the second occurrence of the key.
      if (seen.test(f)) {
        return std::unexpected(at(tree, m.items[i], fmt::format("duplicate field `{}`", *key)));
      }
      seen.set(f);
      const std::string path = fmt::format("{}.{}", section, *key);
      Result r = std::visit(
          [&](auto member) { return read_value(tree, m.items[i + 1], path, out.*member); },
          fields[f].member);
      if (!r) return r;
      break;
    }
  }
  return {};
}

// In this and the following tables the count must equal the number of rows. Too many rows do not
// compile, but too few leave a blank Field with an empty key and a null member pointer, which an
// empty key in the document would match.
const std::array<Field<ServerConfig>, 12> kServerFields{{
    {"bind", &ServerConfig::bind},
    {"upstream-url", &ServerConfig::upstream_url},
    {"upstream-timeout-secs", &ServerConfig::upstream_timeout_secs},
    {"sanitize-tools", &ServerConfig::sanitize_tools},
    {"allowed-hosts", &ServerConfig::allowed_hosts},
    {"cors-allowed-origins", &ServerConfig::cors_allowed_origins},
    {"max-answer-bytes", &ServerConfig::max_answer_bytes},
    {"max-buffered-bytes", &ServerConfig::max_buffered_bytes},
    {"max-image-request-bytes", &ServerConfig::max_image_request_bytes},
    {"max-connections", &ServerConfig::max_connections},
    {"shutdown-drain-secs", &ServerConfig::shutdown_drain_secs},
    {"metrics", &ServerConfig::metrics},
}};

const std::array<Field<LlmConfig>, 12> kLlmFields{{
    {"endpoint", &LlmConfig::endpoint},
    {"model", &LlmConfig::model},
    {"max-context", &LlmConfig::max_context},
    {"temperature", &LlmConfig::temperature},
    {"top-p", &LlmConfig::top_p},
    {"top-k", &LlmConfig::top_k},
    {"repeat-penalty", &LlmConfig::repeat_penalty},
    {"timeout-secs", &LlmConfig::timeout_secs},
    {"max-concurrent-calls", &LlmConfig::max_concurrent_calls},
    {"classify-max-tokens", &LlmConfig::classify_max_tokens},
    {"json-mode", &LlmConfig::json_mode},
    {"stream-max-secs", &LlmConfig::stream_max_secs},
}};

// The kSections entry for routing empties both intent lists before this table is applied.
const std::array<Field<RoutingConfig>, 8> kRoutingFields{{
    {"local-only-intents", &RoutingConfig::local_only_intents},
    {"remote-only-intents", &RoutingConfig::remote_only_intents},
    {"confidence-threshold", &RoutingConfig::confidence_threshold},
    {"uncertain-fallback-to-remote", &RoutingConfig::uncertain_fallback_to_remote},
    {"process-streams", &RoutingConfig::process_streams},
    {"verdict-cache-entries", &RoutingConfig::verdict_cache_entries},
    {"verdict-cache-ttl-secs", &RoutingConfig::verdict_cache_ttl_secs},
    {"classify-budget-ms", &RoutingConfig::classify_budget_ms},
}};

const std::array<Field<TextCompressionConfig>, 5> kTextCompressionFields{{
    {"max-files-in-listing", &TextCompressionConfig::max_files_in_listing},
    {"max-lines-per-file", &TextCompressionConfig::max_lines_per_file},
    {"max-diff-hunks", &TextCompressionConfig::max_diff_hunks},
    {"include-file-sizes", &TextCompressionConfig::include_file_sizes},
    {"include-timestamps", &TextCompressionConfig::include_timestamps},
}};

const std::array<Field<ImagePipelineConfig>, 11> kImagePipelineFields{{
    {"enabled", &ImagePipelineConfig::enabled},
    {"max-dimension", &ImagePipelineConfig::max_dimension},
    {"jpeg-quality", &ImagePipelineConfig::jpeg_quality},
    {"strip-metadata", &ImagePipelineConfig::strip_metadata},
    {"ocr-engine", &ImagePipelineConfig::ocr_engine},
    {"ocr-fallback-threshold", &ImagePipelineConfig::ocr_fallback_threshold},
    {"vision-caption-max-tokens", &ImagePipelineConfig::vision_caption_max_tokens},
    {"drop-decorative", &ImagePipelineConfig::drop_decorative},
    {"allowed-extensions", &ImagePipelineConfig::allowed_extensions},
    {"ignored-directories", &ImagePipelineConfig::ignored_directories},
    {"replace-with-text", &ImagePipelineConfig::replace_with_text},
}};

const std::array<Field<ToolExecutionConfig>, 5> kToolExecutionFields{{
    {"enabled", &ToolExecutionConfig::enabled},
    {"allowed-commands", &ToolExecutionConfig::allowed_commands},
    {"command-timeout-sec", &ToolExecutionConfig::command_timeout_sec},
    {"max-output-bytes", &ToolExecutionConfig::max_output_bytes},
    {"require-confirmation-for", &ToolExecutionConfig::require_confirmation_for},
}};

const std::array<Field<CacheConfig>, 11> kCacheFields{{
    {"enabled", &CacheConfig::enabled},
    {"ttl-minutes", &CacheConfig::ttl_minutes},
    {"similarity-threshold", &CacheConfig::similarity_threshold},
    {"image-hash-cache", &CacheConfig::image_hash_cache},
    {"cache-dir", &CacheConfig::cache_dir},
    {"max-size-mb", &CacheConfig::max_size_mb},
    {"max-entry-bytes", &CacheConfig::max_entry_bytes},
    {"embeddings-endpoint", &CacheConfig::embeddings_endpoint},
    {"embeddings-model", &CacheConfig::embeddings_model},
    {"embeddings-timeout-ms", &CacheConfig::embeddings_timeout_ms},
    {"memory-mb", &CacheConfig::memory_mb},
}};

const std::array<Field<LoggingConfig>, 4> kLoggingFields{{
    {"level", &LoggingConfig::level},
    {"format", &LoggingConfig::format},
    {"file", &LoggingConfig::file},
    {"include-request-id", &LoggingConfig::include_request_id},
}};

// `extra-rules` is not listed because its value is a sequence of mappings, which no alternative of
// Member can hold. read_section therefore skips that key, and read_secrets picks it up.
const std::array<Field<SecretsConfig>, 6> kSecretsFields{{
    {"action", &SecretsConfig::action},
    {"restore", &SecretsConfig::restore},
    {"restore-ttl-secs", &SecretsConfig::restore_ttl_secs},
    {"restore-max-entries", &SecretsConfig::restore_max_entries},
    {"scan-bypass", &SecretsConfig::scan_bypass},
    {"allow", &SecretsConfig::allow},
}};

// `secrets.extra-rules`: a sequence of mappings with the strings `id` and `regex`.
Result read_secret_rules(const Tree& tree, std::size_t index, std::vector<SecretRule>& out) {
  constexpr std::string_view key = "secrets.extra-rules";
  const Node& n = tree.deref(index);
  if (n.kind != Node::Kind::Sequence) {
    return std::unexpected(wrong_type(tree, index, "a sequence of {id, regex}", key));
  }
  // The configured rules replace those already in `out`. Unlike read_value, this happens before
  // the items are checked, so a failure leaves a partial list.
  out.clear();
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    const std::size_t item = n.items[i];
    const Node& m = tree.deref(item);
    const std::string element = fmt::format("{}[{}]", key, i);
    if (m.kind != Node::Kind::Mapping) {
      return std::unexpected(wrong_type(tree, item, "a mapping with `id` and `regex`", element));
    }
    SecretRule rule;
    bool has_id = false, has_regex = false;
    for (std::size_t k = 0; k + 1 < m.items.size(); k += 2) {
      const std::string* name = key_text(tree, m.items[k]);
      if (name == nullptr) continue;
      if (*name == "id" || *name == "regex") {
        // The reference picks the flag that belongs to this key, so one branch serves both names.
        // Other keys in the mapping are skipped.
        bool& seen = *name == "id" ? has_id : has_regex;
        if (seen) return std::unexpected(at(tree, m.items[k], fmt::format("duplicate field `{}`", *name)));
        seen = true;
        std::string& target = *name == "id" ? rule.id : rule.regex;
        if (auto r = read_value(tree, m.items[k + 1], element + "." + *name, target); !r) return r;
      }
    }
    // The flags catch a missing key and the empty() tests catch a quoted empty string; an unquoted
    // empty value is null and has already failed in read_value.
    if (!has_id || !has_regex || rule.id.empty() || rule.regex.empty()) {
      return std::unexpected(
          at(tree, item, fmt::format("{} needs a non-empty `id` and `regex`", element)));
    }
    out.push_back(std::move(rule));
  }
  return {};
}

Result read_secrets(const Tree& tree, std::size_t index, std::string_view name, SecretsConfig& out) {
  // Must run first: it proves that the node is a mapping, which the loop below relies on, and it
  // stores `action`, which the loop then checks.
  if (auto r = read_section(tree, index, name, kSecretsFields, out); !r) return r;
  const Node& m = tree.deref(index);
  for (std::size_t i = 0; i + 1 < m.items.size(); i += 2) {
    const std::string* key = key_text(tree, m.items[i]);
    if (key == nullptr) continue;
    if (*key == "extra-rules") {
      if (auto r = read_secret_rules(tree, m.items[i + 1], out.extra_rules); !r) return r;
    } else if (*key == "action") {
      // Reads the value already stored, while `m.items[i + 1]` only gives the position for the
      // error. The check runs only when the key is present, so a default action is not tested
      // here. The comparison is case-sensitive: `Block` is refused.
      const std::string& a = out.action;
      if (a != "redact" && a != "block" && a != "report" && a != "off") {
        return std::unexpected(at(tree, m.items[i + 1],
                                  fmt::format("invalid value: `{}`, expected redact, block, report "
                                              "or off for key `secrets.action`",
                                              excerpt(a))));
      }
    }
  }
  return {};
}

// Binds a section name to its reader. A plain function pointer is enough because the lambdas in
// kSections capture nothing; each one fixes the field table and the Config member it fills.
struct Section {
  std::string_view key;
  // Resets the member to the key defaults and reads the section into it.
  Result (*read)(const Tree&, std::size_t, std::string_view, Config&);
};

template <class S, std::size_t N>
Result read_present(const Tree& tree, std::size_t index, std::string_view name,
                    const std::array<Field<S>, N>& fields, S& out) {
  return read_section(tree, index, name, fields, out);
}

// Sections are read in the order the document gives them, not in the order of this table. To add
// one, add its field table and a row here, and raise the count.
const std::array<Section, 9> kSections{{
    {"server", [](const Tree& t, std::size_t i, std::string_view name,
                  Config& c) { return read_present(t, i, name, kServerFields, c.server); }},
    {"llm", [](const Tree& t, std::size_t i, std::string_view name,
               Config& c) { return read_present(t, i, name, kLlmFields, c.llm); }},
    {"routing",
     [](const Tree& t, std::size_t i, std::string_view name, Config& c) {
       // Only these two keys default differently when the section itself is present.
       c.routing.local_only_intents.clear();
       // Both lists must be emptied before the read, or the values just read would be lost. A
       // routing section that holds only `process-streams` thus ends with two empty lists, while a
       // document without the section keeps those of Config.
       c.routing.remote_only_intents.clear();
       return read_present(t, i, name, kRoutingFields, c.routing);
     }},
    {"text-compression",
     [](const Tree& t, std::size_t i, std::string_view name, Config& c) {
       return read_present(t, i, name, kTextCompressionFields, c.text_compression);
     }},
    {"image-pipeline",
     [](const Tree& t, std::size_t i, std::string_view name, Config& c) {
       return read_present(t, i, name, kImagePipelineFields, c.image_pipeline);
     }},
    {"tool-execution",
     [](const Tree& t, std::size_t i, std::string_view name, Config& c) {
       // The same rule as for routing: a section that is present but omits
       // `require-confirmation-for` gets an empty list, not the one Config starts with.
       c.tool_execution.require_confirmation_for.clear();
       return read_present(t, i, name, kToolExecutionFields, c.tool_execution);
     }},
    {"cache", [](const Tree& t, std::size_t i, std::string_view name,
                 Config& c) { return read_present(t, i, name, kCacheFields, c.cache); }},
    {"logging", [](const Tree& t, std::size_t i, std::string_view name,
                   Config& c) { return read_present(t, i, name, kLoggingFields, c.logging); }},
    {"secrets", [](const Tree& t, std::size_t i, std::string_view name,
                   Config& c) { return read_secrets(t, i, name, c.secrets); }},
}};

// A scalar whose tag does not resolve counts as not null, so it goes on to the caller's type
// checks and is reported there instead of being skipped as empty.
bool is_null(const Tree& tree, std::size_t index) {
  const Node& n = tree.deref(index);
  if (n.kind != Node::Kind::Scalar) return false;
  auto r = resolve(n);
  return r && r->kind == Scalar::Kind::Null;
}

}  // namespace

// Checks the raw characters, builds the node tree, then lets each section present in the document
// overwrite its part of a default Config. The first error ends the work and is returned in place
// of the Config, so partly read values never reach the caller.
std::expected<Config, error::YamlError> parse_yaml(std::string_view text) {
  // This check comes first because the next one counts columns by skipping continuation bytes,
  // which gives character positions only in well-formed UTF-8.
  if (auto bad = first_invalid_utf8(text)) {
    return std::unexpected(error::YamlError{"invalid UTF-8", bad->line, bad->column});
  }
  if (auto bad = first_control_character(text)) {
    return std::unexpected(error::YamlError{
        fmt::format("control character U+{:04X} is not allowed in YAML",
                    static_cast<unsigned>(static_cast<unsigned char>(text[bad->offset]))),
        bad->line, bad->column});
  }
  auto tree = yaml::build_tree(text);
  if (!tree) return std::unexpected(std::move(tree.error()));

  // Starts with the defaults of every section; a section that the document does not mention is
  // never touched again.
  Config config;
  // No document, or a document that is null (only comments, or `---` alone): all defaults.
  if (!tree->root || is_null(*tree, *tree->root)) return config;

  const std::size_t root = *tree->root;
  const Node& m = tree->deref(root);
  if (m.kind != Node::Kind::Mapping) {
    return std::unexpected(
        at(*tree, root,
           fmt::format("invalid type: {}, expected a mapping of sections", describe(*tree, root))));
  }
  // One bit for each row of kSections. A key that matches no row is ignored, like unknown keys
  // inside a section.
  std::bitset<kSections.size()> seen;
  for (std::size_t i = 0; i + 1 < m.items.size(); i += 2) {
    const std::string* key = key_text(*tree, m.items[i]);
    if (key == nullptr) continue;
    for (std::size_t s = 0; s < kSections.size(); ++s) {
      if (kSections[s].key != *key) continue;
      if (seen.test(s)) {
        return std::unexpected(at(*tree, m.items[i], fmt::format("duplicate field `{}`", *key)));
      }
      // Set before the test for null, so a section given twice is a duplicate even when its first
      // occurrence is empty.
      seen.set(s);
      // A section left empty (every key commented out) keeps its section defaults.
      if (is_null(*tree, m.items[i + 1])) break;
      // The name passed on is the one from the table; it becomes the prefix of the key paths in
      // messages, as in `server.bind`.
      if (auto r = kSections[s].read(*tree, m.items[i + 1], kSections[s].key, config); !r) {
        return std::unexpected(std::move(r.error()));
      }
      break;
    }
  }
  return config;
}

}  // namespace quellmir::config
