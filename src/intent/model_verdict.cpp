/*
 * Builds the text that asks the model to classify the latest user message, and turns the model's
 * answer back into a verdict. On the way out, classification_request_text joins the instruction
 * and the user's text, and its sized overload sends a text that is too long through cut_middle. On
 * the way back, parse_classification narrows the answer with extract_json_text, parses that part
 * and puts a default wherever a key is absent or of another type. No state is kept between calls.
 * The view from extract_json_text points into the caller's answer, which must outlive it.
 */
#include "intent/model_verdict.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "intent/keywords.hpp"
#include "types/json.hpp"

namespace quellmir::intent {

namespace {

constexpr std::string_view kOpenFence = "```json";
constexpr std::string_view kCloseFence = "```";

// UTF-8 forms of the non-ASCII code points with the Unicode White_Space property.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the white space code point that `s` starts with, 0 when it starts otherwise.
std::size_t leading_space(std::string_view s) noexcept {
  if (s.empty()) return 0;
  if (is_ascii_space(s.front())) return 1;
  for (const auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t trailing_space(std::string_view s) noexcept {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  for (const auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

// White space comes off one code point at a time, so mixed runs of ASCII and wide spaces work. A
// text of nothing else ends empty, where both helpers give 0 and stop the loops.
std::string_view trim(std::string_view s) noexcept {
  while (const std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (const std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// The text from the first `open` through the last `close`, when a `close` follows it.
std::optional<std::string_view> enclosed(std::string_view t, char open, char close) noexcept {
  const std::size_t first = t.find(open);
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t last = t.rfind(close);
  // A close that lies before the first open, as in "} {", would make the length below wrap around,
  // so it counts as no match.
  if (last == std::string_view::npos || last < first) return std::nullopt;
  return t.substr(first, last - first + 1);
}

}  // namespace

IntentClassification no_user_message_verdict() {
  return {IntentCategory::Unknown, 0.0f, "No user message found", std::nullopt};
}

std::optional<std::string> classification_request_text(
    const std::vector<types::ChatMessage>& messages) {
  const types::ChatMessage* message = latest_user_message(messages);
  if (message == nullptr || message->content.empty()) return std::nullopt;
  constexpr std::string_view kJoin = "\n\nUser request:\n";
  std::string out;
  // Plain text is appended straight from the message into a buffer of the final size; other
  // content is first flattened by content_text.
  if (const auto* t = message->content.text()) {
    out.reserve(CLASSIFIER_PROMPT.size() + kJoin.size() + t->size());
    out.append(CLASSIFIER_PROMPT).append(kJoin).append(*t);
  } else {
    out.append(CLASSIFIER_PROMPT).append(kJoin).append(types::content_text(message->content));
  }
  return out;
}

std::optional<std::string> classification_request_text(
    const std::vector<types::ChatMessage>& messages, std::size_t max_bytes) {
  auto whole = classification_request_text(messages);
  if (!whole || whole->size() <= max_bytes) return whole;
  // Must equal the length of what the other overload puts before the user's text, since the cut
  // below starts exactly there.
  constexpr std::size_t kHead = CLASSIFIER_PROMPT.size() + std::string_view("\n\nUser request:\n").size();
  // A limit at or below the head gives room 0: the instruction stays whole and a non-empty user
  // text shrinks to the marker alone.
  const std::size_t room = max_bytes > kHead ? max_bytes - kHead : 0;
  std::string out = whole->substr(0, kHead);
  out += cut_middle(std::string_view(*whole).substr(kHead), room);
  return out;
}

std::string cut_middle(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const auto continuation = [&](std::size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  // The marker's length with the largest count it can show.
  const std::size_t widest = fmt::formatted_size("\n[… {} characters cut …]\n", text.size());
  // For 1000 ASCII bytes and a limit of 100 the marker takes at most 31 bytes, so 69 are kept: 34
  // in front and 35 behind. The marker then shows 931, one digit less, and the result has 99
  // bytes.
  const std::size_t keep = max_bytes > widest ? max_bytes - widest : 0;
  // The head end moves back and the tail start moves forward to a sequence boundary, so both parts
  // can only shrink and the limit holds.
  std::size_t head = keep / 2;
  while (head > 0 && continuation(head)) --head;
  std::size_t tail_from = text.size() - (keep - keep / 2);
  while (continuation(tail_from)) ++tail_from;
  std::size_t cut = 0;
  for (std::size_t i = head; i < tail_from; ++i) cut += !continuation(i);
  std::string out(text.substr(0, head));
  fmt::format_to(std::back_inserter(out), "\n[… {} characters cut …]\n", cut);
  out.append(text.substr(tail_from));
  return out;
}

std::string_view extract_json_text(std::string_view answer) noexcept {
  if (const std::size_t fence = answer.find(kOpenFence); fence != std::string_view::npos) {
    // An array anywhere after the fence wins over an object, even one that encloses it.
    std::size_t from = answer.find('[', fence);
    if (from == std::string_view::npos) from = answer.find('{', fence);
    if (from != std::string_view::npos) {
      // The search starts at the bracket, past the opening fence, which itself begins with the
      // closing one. An answer that breaks off before the closing fence is taken to its end.
      const std::size_t end = answer.find(kCloseFence, from);
      return answer.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    }
  }
  // The object is tried first, so [{"a":1}] yields {"a":1} and not the array around it.
  if (const auto object = enclosed(answer, '{', '}')) return *object;
  if (const auto array = enclosed(answer, '[', ']')) return *array;
  return trim(answer);
}

std::expected<IntentClassification, error::ProxyError> parse_classification(
    std::string_view answer) {
  auto value = types::parse_json(extract_json_text(answer));
  if (!value) {
    return std::unexpected(error::ProxyError::intent("Failed to parse intent classification: " +
                                                     value.error().display()));
  }
  // find() gives nullptr for a non-object as for a missing key.
  IntentClassification out;
  const types::JsonValue* intent = value->find("intent");
  const std::string* name = intent != nullptr ? intent->as_string() : nullptr;
  out.intent = name != nullptr ? category_from_name(*name) : IntentCategory::Unknown;

  const types::JsonValue* confidence = value->find("confidence");
  // Not clamped. Doubles beyond the float range become infinities (IEEE conversion).
  out.confidence =
      confidence != nullptr && confidence->is_number() ? static_cast<float>(confidence->number()) : 0.0f;

  const types::JsonValue* reasoning = value->find("reasoning");
  const std::string* why = reasoning != nullptr ? reasoning->as_string() : nullptr;
  out.reasoning = why != nullptr ? *why : std::string("No reasoning provided");

  const types::JsonValue* sub_intent = value->find("sub_intent");
  // Stays unset unless the key holds a string; unlike the reasoning it gets no substitute text.
  if (const std::string* sub = sub_intent != nullptr ? sub_intent->as_string() : nullptr) {
    out.sub_intent = *sub;
  }
  return out;
}

}  // namespace quellmir::intent
