// Feeds arbitrary bytes to the case mapping and the keyword classifier and checks, for
// every input:
// - lower- and upper-casing end, and equal what ICU gives when handed the whole text;
// - the keyword classifier (one automaton, lower-casing on the fly, slices read in
//   parallel) equals the plain definition: lower-case the latest user message, take
//   its text, test every keyword of every group in order.
// The bytes are split at 0x00 into the text parts of one user message; a leading 0x01
// makes the message a plain text instead.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "intent/keywords.hpp"
#include "text/case_map.hpp"

using namespace quellmir;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

intent::IntentClassification classify_naively(const types::ChatMessage& m) {
  const types::MessageContent lowered = intent::lower_content(m.content);
  if (lowered.empty()) return {intent::IntentCategory::Unknown, 0.3f, "No user message found", {}};
  const std::string text = types::content_text(lowered);
  for (const auto& g : intent::keyword_groups()) {
    for (const auto kw : g.keywords) {
      if (text.find(kw) != std::string::npos) {
        return {g.category, g.confidence, std::string(g.reasoning), {}};
      }
    }
  }
  return {intent::IntentCategory::Unknown, 0.3f, "No patterns matched, using default", {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t whole = std::numeric_limits<std::size_t>::max();

  check(text::to_lower(bytes) == text::detail::icu_map(bytes, false, whole));
  check(text::to_upper(bytes) == text::detail::icu_map(bytes, true, whole));

  types::ChatMessage m;
  m.role = types::Role::User;
  if (!bytes.empty() && bytes.front() == '\x01') {
    bytes.remove_prefix(1);
    m.content.value = std::string(bytes);
  } else {
    std::vector<types::ContentPart> parts;
    while (!bytes.empty()) {
      const std::size_t cut = bytes.find('\0');
      parts.emplace_back(types::TextPart{std::string(bytes.substr(0, cut))});
      if (cut == std::string_view::npos) break;
      bytes.remove_prefix(cut + 1);
    }
    m.content.value = std::move(parts);
  }
  const std::vector<types::ChatMessage> messages{m};
  check(intent::classify_keywords(messages) == classify_naively(m));
  check(intent::lowered_text(m.content) == types::content_text(intent::lower_content(m.content)));
  return 0;
}
