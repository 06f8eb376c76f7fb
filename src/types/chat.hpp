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

enum class Role : std::uint8_t { System, User, Assistant, Tool };

/// "system", "user", "assistant" or "tool".
std::string_view role_name(Role role);

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  bool operator==(const ImageUrl&) const = default;
};

/// A content part tagged "text".
struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};

/// A content part tagged "image_url".
struct ImagePart {
  ImageUrl image_url;
  bool operator==(const ImagePart&) const = default;
};

using ContentPart = std::variant<TextPart, ImagePart>;

/// A message's content: a plain text, or a list of parts.
struct MessageContent {
  std::variant<std::string, std::vector<ContentPart>> value;

  bool is_text() const { return std::holds_alternative<std::string>(value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
  const std::vector<ContentPart>* parts() const { return std::get_if<std::vector<ContentPart>>(&value); }
  /// A text of length zero, or a part list without parts.
  bool empty() const;
  bool operator==(const MessageContent&) const = default;
};

struct ToolCallFunction {
  std::string name;
  /// The arguments as one JSON-encoded text, never parsed here.
  std::string arguments;
  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  bool operator==(const ToolCall&) const = default;
};

struct ToolFunction {
  std::string name;
  std::string description;
  /// Any JSON value; null counts as present.
  JsonValue parameters;
  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  bool operator==(const ToolChoiceObject&) const = default;
};

/// "auto", "none", … or an object naming a function.
using ToolChoice = std::variant<std::string, ToolChoiceObject>;

struct StreamOptions {
  bool include_usage = false;
  bool operator==(const StreamOptions&) const = default;
};

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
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
  std::optional<std::vector<std::string>> stop;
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
