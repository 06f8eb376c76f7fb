#pragma once
// Reading and writing the chat records as JSON. Reading is strict (required members,
// no duplicates, exact types); writing is compact, in declaration order, with optional
// members left out.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "types/chat.hpp"
#include "types/json_value.hpp"

namespace quellmir::types {

/// Spare bytes after a text that let the readers parse it in place instead of copying
/// it first: a `std::string` body with `capacity() >= size() + kReadPadding` is not copied.
inline constexpr std::size_t kReadPadding = 64;

/// Reads a request body. The error tells apart text that is not JSON (`syntax`) from
/// JSON that does not fit the record, and says where.
std::expected<ChatCompletionRequest, error::JsonError> read_request(std::string_view body);
/// Same; `capacity` bytes are readable from `body.data()` (see kReadPadding).
std::expected<ChatCompletionRequest, error::JsonError> read_request(std::string_view body,
                                                                    std::size_t capacity);
template <std::same_as<std::string> S>
std::expected<ChatCompletionRequest, error::JsonError> read_request(const S& body) {
  return read_request(std::string_view(body), body.capacity());
}

/// Reads a non-streaming answer of a chat-completion service.
std::expected<ChatCompletionResponse, error::JsonError> read_response(std::string_view body);
std::expected<ChatCompletionResponse, error::JsonError> read_response(std::string_view body,
                                                                      std::size_t capacity);
template <std::same_as<std::string> S>
std::expected<ChatCompletionResponse, error::JsonError> read_response(const S& body) {
  return read_response(std::string_view(body), body.capacity());
}

/// Compact JSON of a request, members in declaration order, absent members left out.
std::string write_request(const ChatCompletionRequest& request);
void append_request(std::string& out, const ChatCompletionRequest& request);

/// Reads any JSON value (one value, surrounding white space allowed). Object members
/// are sorted by key, the last of repeated keys kept.
std::expected<JsonValue, error::JsonError> parse_json(std::string_view text);

/// Compact JSON of a generic value, object members in key order.
void append_json(std::string& out, const JsonValue& value);

/// Token counts found in a JSON text under usage.prompt_tokens and
/// usage.completion_tokens; each present only when it is an integer in u64 range.
struct UsageCounts {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  bool operator==(const UsageCounts&) const = default;
};

/// nullopt when the text is not one valid JSON value. Allocates nothing on the way
/// once the calling thread has read a text of this size before. A text of
/// kScanInPlaceFrom bytes or more is read as scan_usage_in_place reads it.
std::optional<UsageCounts> scan_usage(std::string_view json);
std::optional<UsageCounts> scan_usage(std::string_view json, std::size_t capacity);
template <std::same_as<std::string> S>
std::optional<UsageCounts> scan_usage(const S& json) {
  return scan_usage(std::string_view(json), json.capacity());
}

/// Size from which scan_usage reads a text where it lies: parsed into a document, a text
/// takes about its own size again in the parser (its strings are copied out), beside the
/// text itself. Below it, the parser's memory per thread stays under about twice this.
inline constexpr std::size_t kScanInPlaceFrom = std::size_t{16} << 20;

/// What scan_usage yields, found without building a document: one validating pass, then
/// a walk to `usage` that holds nothing but its place. Slower than the parser (byte at a
/// time), so only for texts too large to parse cheaply.
std::optional<UsageCounts> scan_usage_in_place(std::string_view json);

/// Whether a JSON text is an object whose `choices` is an empty list and which has a
/// `usage` object: the closing chunk of a stream that carries only the usage.
bool is_usage_only_chunk(std::string_view json);

/// What the proxy reads of an answer (or event) whose shape it relays without owning:
/// the string members `type` and `model`, whether `stream` is true, and the counts under
/// `usage` (each present only when it is an integer in u64 range).
struct RelayedFacts {
  std::optional<std::string> type;
  std::optional<std::string> model;
  bool stream = false;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> prompt_tokens;
  bool operator==(const RelayedFacts&) const = default;
};

/// nullopt when the text is not one valid JSON value; a value that is no object yields
/// no facts. `type` is always the root's; with `inner` naming a member that is an object,
/// `model`, `stream` and the counts are read from that member instead of the root.
std::optional<RelayedFacts> scan_relayed(std::string_view json, std::string_view inner = {});

}  // namespace quellmir::types
