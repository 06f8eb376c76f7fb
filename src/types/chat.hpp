#pragma once
// The OpenAI chat-completion records the proxy reads, writes and forwards. Plain value
// types that own their data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/json_value.hpp"

namespace quellmir::types {

/// The roles with a meaning of their own; any other role text is `Other` and kept as
/// it came in the message's `other_role`.
enum class Role : std::uint8_t { System, User, Assistant, Tool, Other };

/// "system", "user", "assistant" or "tool"; empty for `Other`.
std::string_view role_name(Role role);

/// Members a record does not define, kept as the client sent them: each one as
/// `,"key":value` in compact JSON (the key's bytes as written, the value's bytes with
/// white space outside strings removed), in the client's order. Written back after the
/// record's own members.
using ExtraMembers = std::string;

/// A JSON value carried as the client's bytes in compact form, never re-encoded.
struct RawJson {
  std::string json;
  bool operator==(const RawJson&) const = default;
};

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  ExtraMembers extra;
  bool operator==(const ImageUrl&) const = default;
};

/// A content part tagged "text".
struct TextPart {
  std::string text;
  ExtraMembers extra;
  bool operator==(const TextPart&) const = default;
};

/// A content part tagged "image_url".
struct ImagePart {
  ImageUrl image_url;
  ExtraMembers extra;
  bool operator==(const ImagePart&) const = default;
};

/// A content part of any other type, carried whole (the object's compact bytes).
struct OtherPart {
  std::string type;
  RawJson object;
  bool operator==(const OtherPart&) const = default;
};

using ContentPart = std::variant<TextPart, ImagePart, OtherPart>;

/// The content of a message that has none: `null`, or no `content` member at all.
struct NoContent {
  bool null = false;
  bool operator==(const NoContent&) const = default;
};

/// A message's content: a plain text, a list of parts, or none.
struct MessageContent {
  std::variant<std::string, std::vector<ContentPart>, NoContent> value;

  bool is_text() const { return std::holds_alternative<std::string>(value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
  const std::vector<ContentPart>* parts() const { return std::get_if<std::vector<ContentPart>>(&value); }
  /// No content: null or absent.
  bool is_none() const { return std::holds_alternative<NoContent>(value); }
  /// A text of length zero, a part list without parts, or no content.
  bool empty() const;
  bool operator==(const MessageContent&) const = default;
};

struct ToolCallFunction {
  std::string name;
  /// The arguments as one JSON-encoded text, never parsed here.
  std::string arguments;
  ExtraMembers extra;
  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  ExtraMembers extra;
  bool operator==(const ToolCall&) const = default;
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  /// Any JSON value, with the client's member order; null counts as present.
  std::optional<RawJson> parameters;
  ExtraMembers extra;
  bool operator==(const ToolFunction&) const = default;
};

/// A tool of any type; `function` is read when the tool has one.
struct Tool {
  std::string type;
  std::optional<ToolFunction> function;
  ExtraMembers extra;
  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  ExtraMembers extra;
  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  std::optional<ToolChoiceFunction> function;
  ExtraMembers extra;
  bool operator==(const ToolChoiceObject&) const = default;
};

/// "auto", "none", … or an object of any form with a `type`.
using ToolChoice = std::variant<std::string, ToolChoiceObject>;

struct StreamOptions {
  std::optional<bool> include_usage;
  ExtraMembers extra;
  bool operator==(const StreamOptions&) const = default;
};

/// One stop text or a list of them, written back in the form it came.
using Stop = std::variant<std::string, std::vector<std::string>>;

struct ChatMessage {
  Role role = Role::User;
  /// The role's text when `role` is `Other` ("developer", "function", …).
  std::string other_role;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  ExtraMembers extra;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<Stop> stop;
  ExtraMembers extra;
  bool operator==(const ChatCompletionRequest&) const = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const Usage&) const = default;
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason;
  bool operator==(const ChatCompletionChoice&) const = default;
};

struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  Usage usage;
  bool operator==(const ChatCompletionResponse&) const = default;
};

/// The plain text of a content: the text itself, or the texts of the text parts
/// joined with a line feed (image parts contribute nothing).
std::string content_text(const MessageContent& content);

/// A message with a plain-text content and no optional members.
ChatMessage text_message(Role role, std::string text);

}  // namespace quellmir::types
