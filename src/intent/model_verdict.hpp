#pragma once
// The pure half of the model classifier: the fixed texts sent to the local model, and
// turning its answer (JSON, often wrapped in prose or a fenced block) into a verdict.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "intent/intent.hpp"
#include "types/chat.hpp"

namespace quellmir::intent {

/// The system text of a classification request.
inline constexpr std::string_view JSON_SYSTEM_PROMPT =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

/// The classification instruction put in front of the user's request (no final line feed).
inline constexpr std::string_view CLASSIFIER_PROMPT =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", "
    "\"sub_intent\": optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

/// The verdict given without asking the model: UNKNOWN, 0.0, "No user message found".
IntentClassification no_user_message_verdict();

/// The text the model is asked to classify: the instruction, a blank line, "User request:"
/// and the plain text of the latest user message, unchanged. nullopt when there is no user
/// message or its content is empty (then the model is not asked).
std::optional<std::string> classification_request_text(
    const std::vector<types::ChatMessage>& messages);

/// classification_request_text with the user's text cut in its middle so that the whole
/// text is at most `max_bytes` bytes (never below the instruction and a marker).
std::optional<std::string> classification_request_text(
    const std::vector<types::ChatMessage>& messages, std::size_t max_bytes);

/// `text` whole when it has at most `max_bytes` bytes; otherwise its head and its tail
/// around a line "[… N characters cut …]" (N counts the code points left out), at most
/// `max_bytes` bytes in all unless the marker alone is longer. Cuts fall between UTF-8
/// sequences.
std::string cut_middle(std::string_view text, std::size_t max_bytes);

/// The part of a model answer to read as JSON, always a sub-range of `answer`: inside a
/// "```json" fence from its first "[" (else "{") up to the closing fence; otherwise the
/// first "{" through the last "}", else the first "[" through the last "]"; otherwise the
/// answer without surrounding white space.
std::string_view extract_json_text(std::string_view answer) noexcept;

/// Reads a model answer as a verdict. Fails (Intent) only when the extracted text is not
/// one JSON value; missing or mistyped keys take defaults, a non-object takes all of them.
std::expected<IntentClassification, error::ProxyError> parse_classification(
    std::string_view answer);

}  // namespace quellmir::intent
