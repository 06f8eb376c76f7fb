#pragma once
// Text forms shared by the JSON writers, the log lines and the debug forms of errors.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quellmir::text {

/// Appends `s` as a JSON string literal: quotes, backslashes and control characters
/// escaped, every other byte (UTF-8 included) copied unchanged.
void append_json_string(std::string& out, std::string_view s);

/// Appends the shortest decimal that reads back as the same f32, always with a
/// fraction part or an exponent (1 -> "1.0", 0.7 -> "0.7", 1e21 -> "1e21").
/// Non-finite values have no JSON form and are written as "null".
void append_json_f32(std::string& out, float v);

/// Same as append_json_f32 for a double.
void append_json_f64(std::string& out, double v);

/// The shortest decimal that reads back as the same f32, in plain notation without
/// exponent and without a needless fraction: 0, 1, 0.3, 0.75, 100000000000000000000.
std::string plain_f32(float v);

/// A debug form of a text: quoted, with backslash, quote and control characters
/// escaped as in a string literal (`a\b` -> `"a\\b"`, a line feed -> `\n`, C1
/// controls such as U+009B -> `\u{9b}`); a byte that is not part of valid UTF-8 is
/// written as `\xNN`.
std::string debug_quote(std::string_view s);

/// Most bytes of an outside body (an answer or an error text) that a log line carries.
inline constexpr std::size_t kLoggedBodyBytes = 1792;

/// `s` itself when it has at most `max_bytes` bytes; else its head, cut at a UTF-8
/// character boundary, followed by "… ({} bytes)" with the full size, `max_bytes` in all.
std::string clip_for_log(std::string_view s, std::size_t max_bytes = kLoggedBodyBytes);

/// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, std::uint32_t cp);

/// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past
/// U+10FFFF).
bool is_valid_utf8(std::string_view s);

/// A text from outside (a client, a peer) as a log line shows it: unchanged when it holds
/// no control character (C0, DEL, C1) and is valid UTF-8; otherwise its debug_quote form,
/// so that it can neither end the line nor send escape sequences to a terminal.
std::string log_text(std::string_view s);

/// The first `max_bytes` of `s`, cut back to a whole UTF-8 character, followed by
/// "… (N bytes)" naming the full length; `s` itself when it is not longer.
std::string cut_text(std::string_view s, std::size_t max_bytes);

}  // namespace quellmir::text
