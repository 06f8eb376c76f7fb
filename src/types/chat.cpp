/*
 * Small helpers over the chat records and JSON values, which pick the variant alternative in use
 * and fall back to an empty or zero result, or a null pointer, when none fits.
 */
#include "types/chat.hpp"

namespace quellmir::types {

std::string_view role_name(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
    case Role::Other: return "";
  }
  return "";
}

bool MessageContent::empty() const {
  if (const auto* t = text()) return t->empty();
  if (const auto* p = parts()) return p->empty();
  return true;
}

std::string content_text(const MessageContent& content) {
  if (const auto* t = content.text()) return *t;
  std::string out;
  const auto* parts = content.parts();
  if (parts == nullptr) return out;
  // A flag rather than out.empty(), so that an empty first text still counts: the texts "" and "a"
  // give "\na".
  bool first = true;
  for (const auto& part : *parts) {
    if (const auto* tp = std::get_if<TextPart>(&part)) {
      if (!first) out += '\n';
      out += tp->text;
      first = false;
    }
  }
  return out;
}

ChatMessage text_message(Role role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content.value = std::move(text);
  return m;
}

// Integers beyond 2^53 may be rounded; a value that is no number gives 0, just as a real zero
// does.
double JsonValue::number() const {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  return 0;
}

// Linear search; the pointer refers into this value's own members, so it must not outlive them.
const JsonValue* JsonValue::find(std::string_view key) const {
  const auto* obj = as_object();
  if (obj == nullptr) return nullptr;
  for (const auto& [k, v] : *obj) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace quellmir::types
