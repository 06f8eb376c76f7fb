#pragma once
// The keyword classifier: fixed phrases searched in the latest user message. Fast and
// deterministic; the fallback when the model cannot classify.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "intent/intent.hpp"
#include "types/chat.hpp"

namespace quellmir::intent {

/// One row of the keyword table: any of `keywords` occurring in the searched text
/// yields `category` with `confidence` and `reasoning`.
struct KeywordGroup {
  IntentCategory category;
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> keywords;
};

/// The keyword groups in the order they are tested; an earlier group wins.
std::span<const KeywordGroup> keyword_groups() noexcept;

/// The last message whose role is user, or nullptr when there is none.
const types::ChatMessage* latest_user_message(
    const std::vector<types::ChatMessage>& messages) noexcept;

/// A content lower-cased for phrase search (full Unicode mapping): a text as a whole,
/// every text part on its own, image parts unchanged.
types::MessageContent lower_content(const types::MessageContent& content);

/// The plain text of `lower_content(content)`, built without the intermediate content.
std::string lowered_text(const types::MessageContent& content);

/// Classifies by the keyword table: the first group (in table order) with a keyword
/// anywhere in the lower-cased plain text of the latest user message. Never fails.
IntentClassification classify_keywords(const std::vector<types::ChatMessage>& messages);

}  // namespace quellmir::intent
