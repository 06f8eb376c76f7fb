#include "intent/keywords.hpp"

#include <array>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.hpp"
#include "text/case_map.hpp"
#include "text/format.hpp"

namespace quellmir::intent {
namespace {

using types::ChatMessage;
using types::ContentPart;
using types::ImagePart;
using types::ImageUrl;
using types::Role;
using types::TextPart;
using types::text_message;

ChatMessage parts_message(Role role, std::vector<ContentPart> parts) {
  ChatMessage m;
  m.role = role;
  m.content.value = std::move(parts);
  return m;
}

ContentPart image(std::string url) { return ImagePart{ImageUrl{std::move(url), std::nullopt}}; }

// The classifier as defined, without shortcuts: lower-case the latest user message as
// a whole, take its plain text, test every keyword of every group in table order.
IntentClassification classify_naively(const std::vector<ChatMessage>& messages) {
  const ChatMessage* m = latest_user_message(messages);
  if (m == nullptr) return {IntentCategory::Unknown, 0.3f, "No user message found", {}};
  const types::MessageContent lowered = lower_content(m->content);
  if (lowered.empty()) return {IntentCategory::Unknown, 0.3f, "No user message found", {}};
  const std::string text = types::content_text(lowered);
  for (const auto& g : keyword_groups()) {
    for (const auto kw : g.keywords) {
      if (text.find(kw) != std::string::npos) {
        return {g.category, g.confidence, std::string(g.reasoning), {}};
      }
    }
  }
  return {IntentCategory::Unknown, 0.3f, "No patterns matched, using default", {}};
}

struct TextCase {
  const char* name;
  std::string text;
  IntentCategory intent;
  float confidence;
  const char* reasoning;
};

class KeywordText : public testing::TestWithParam<TextCase> {};

TEST_P(KeywordText, ClassifiesLatestUserText) {
  const auto& c = GetParam();
  const auto result = classify_keywords({text_message(Role::User, c.text)});
  EXPECT_EQ(result.intent, c.intent);
  EXPECT_EQ(result.confidence, c.confidence);
  EXPECT_EQ(result.reasoning, c.reasoning);
  EXPECT_EQ(result.sub_intent, std::nullopt);
}

constexpr const char* kShell = "Matched shell-related keywords";
constexpr const char* kDefault = "No patterns matched, using default";

INSTANTIATE_TEST_SUITE_P(
    Table, KeywordText,
    testing::Values(
        // "what does" (group 3) is tested before "error" (group 4).
        TextCase{"WhatDoesThisErrorMean", "What does this error mean?", IntentCategory::SimpleCode,
                 0.7f, "Matched simple code keywords"},
        TextCase{"UpperCaseCommand", "LS -la please", IntentCategory::Shell, 0.8f, kShell},
        // The keyword's trailing blank is required.
        TextCase{"CommandWithoutBlank", "ls", IntentCategory::Unknown, 0.3f, kDefault},
        // "latest" contains "test", and the shell group comes first.
        TextCase{"SubstringOfWord", "Show me the latest results", IntentCategory::Shell, 0.8f,
                 kShell},
        TextCase{"WhoAreYou", "Who are you?", IntentCategory::Meta, 0.9f,
                 "Matched meta-question keywords"},
        TextCase{"Debug", "It keeps CRASHING", IntentCategory::Debug, 0.75f,
                 "Matched debug/error keywords"},
        TextCase{"Vision", "see the screenshot", IntentCategory::Vision, 0.8f,
                 "Matched vision-related keywords"},
        TextCase{"Review", "Please Check my code", IntentCategory::Review, 0.7f,
                 "Matched review/analysis keywords"},
        TextCase{"Architecture", "plan a refactor", IntentCategory::Architecture, 0.7f,
                 "Matched architecture/design keywords"},
        TextCase{"Exploration", "Where is main defined?", IntentCategory::Exploration, 0.7f,
                 "Matched exploration/understanding keywords"},
        // An earlier group wins over a longer keyword of a later one.
        TextCase{"GroupOrderOverLength", "how does this work with the build", IntentCategory::Shell,
                 0.8f, kShell},
        TextCase{"KeywordAtVeryEnd", "why not run", IntentCategory::Unknown, 0.3f, kDefault},
        TextCase{"KeywordSpansLineFeed", "find\nsrc", IntentCategory::Unknown, 0.3f, kDefault},
        // Full Unicode lower-casing: the Kelvin sign becomes 'k' and completes "look for".
        TextCase{"KelvinSignCompletesKeyword", "LOO\u212A FOR it", IntentCategory::Shell, 0.8f,
                 kShell},
        // 'İ' becomes 'i' plus a combining dot, which breaks "image".
        TextCase{"DottedCapitalIBreaksKeyword", "\u0130MAGE", IntentCategory::Unknown, 0.3f,
                 kDefault},
        // Fullwidth letters stay fullwidth; 'ſ' lower-cases to itself.
        TextCase{"LookalikesDoNotMatch", "\uFF2C\uFF33 -la, \u017Fyntax", IntentCategory::Unknown,
                 0.3f, kDefault},
        TextCase{"NonAsciiAroundKeyword", "\u00C9crire: r\u00E9gex? REGEX!",
                 IntentCategory::SimpleCode, 0.7f, "Matched simple code keywords"},
        TextCase{"InvalidUtf8AroundKeyword", "\xFF\xC4" "debug\xE2\x84", IntentCategory::Debug,
                 0.75f, "Matched debug/error keywords"}),
    quellmir::testing_support::CaseName());

struct ConversationCase {
  const char* name;
  std::vector<ChatMessage> messages;
  IntentCategory intent;
  const char* reasoning;
};

class KeywordConversation : public testing::TestWithParam<ConversationCase> {};

TEST_P(KeywordConversation, PicksTheLatestUserMessage) {
  const auto& c = GetParam();
  const auto result = classify_keywords(c.messages);
  EXPECT_EQ(result.intent, c.intent);
  EXPECT_EQ(result.reasoning, c.reasoning);
  EXPECT_EQ(result, classify_naively(c.messages));
}

constexpr const char* kNoUser = "No user message found";

INSTANTIATE_TEST_SUITE_P(
    Table, KeywordConversation,
    testing::Values(
        ConversationCase{"Empty", {}, IntentCategory::Unknown, kNoUser},
        ConversationCase{"NoUserMessage",
                         {text_message(Role::System, "run tests"),
                          text_message(Role::Assistant, "who are you")},
                         IntentCategory::Unknown, kNoUser},
        ConversationCase{"EmptyLatestUserText",
                         {text_message(Role::User, "list the files"),
                          text_message(Role::User, "")},
                         IntentCategory::Unknown, kNoUser},
        ConversationCase{"EmptyPartList",
                         {text_message(Role::User, "grep it"), parts_message(Role::User, {})},
                         IntentCategory::Unknown, kNoUser},
        ConversationCase{"ImageOnly",
                         {parts_message(Role::User, {image("https://x.test/screenshot.png")})},
                         IntentCategory::Unknown, kDefault},
        ConversationCase{"EmptyTextPart",
                         {parts_message(Role::User, {TextPart{""}})},
                         IntentCategory::Unknown, kDefault},
        ConversationCase{"SplitParts",
                         {parts_message(Role::User, {TextPart{"find"}, TextPart{"src"}})},
                         IntentCategory::Unknown, kDefault},
        ConversationCase{"PartsAroundImage",
                         {parts_message(Role::User, {TextPart{"what is"}, image("a.png"),
                                                     TextPart{"this DIAGRAM"}})},
                         IntentCategory::Vision, "Matched vision-related keywords"},
        ConversationCase{"LaterRolesIgnored",
                         {text_message(Role::User, "hello"),
                          text_message(Role::Assistant, "run the build"),
                          text_message(Role::Tool, "test failed")},
                         IntentCategory::Unknown, kDefault},
        ConversationCase{"EarlierUserIgnored",
                         {text_message(Role::User, "run the build"),
                          text_message(Role::Assistant, "done"),
                          text_message(Role::User, "who are you")},
                         IntentCategory::Meta, "Matched meta-question keywords"}),
    quellmir::testing_support::CaseName());

// The single-pass automaton with on-the-fly lower-casing must agree with the naive
// definition: random mixes of keywords in random case, pieces of keywords, ASCII and
// non-ASCII characters (including those whose lower-case form is ASCII) and invalid
// bytes, as plain texts and as part lists.
TEST(KeywordClassifier, AgreesWithNaiveDefinition) {
  std::vector<std::string> fragments = {
      " ", " ", "\n", "\r\n", "-", ".", "?", "x", "q", "ls", "fin", "how do", "what is the",
      "loo", "chec", "one", "liner", "plan", "s", "i", "k", "K", "I",
      "\u00E9", "\u00C9", "\u03A3", "\u0130", "\u212A", "\u00DF", "\u017F", "\uFF2C", "\u0131",
      "\U0001F600", "\xC4", "\xC4\xB0", "\xE2", "\xE2\x84", "\xE2\x84\xAA", "\x80", "\xFF",
      "\xC3"};
  for (const auto& g : keyword_groups()) {
    for (const auto kw : g.keywords) fragments.emplace_back(kw);
  }
  std::mt19937 rng(42);
  const auto vary_case = [&](std::string s) {
    for (auto& ch : s) {
      const unsigned r = rng() % 8;
      if (r == 0 && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    // Now and then spell a letter with a character that lower-cases to it.
    if (rng() % 6 == 0) {
      const auto k = s.find('k');
      if (k != std::string::npos) s.replace(k, 1, "\u212A");
    }
    if (rng() % 6 == 0) {
      const auto i = s.find('i');
      if (i != std::string::npos) s.replace(i, 1, "\u0130");
    }
    return s;
  };
  // Mostly short texts; now and then a long one (read by the interleaved scanner) in
  // which keywords are rare, so that the lowest group is not found at once.
  const std::vector<std::string> filler = {" ", "x", "q", "zz", ".", "\n", "ls", "fin", "loo",
                                           "\u00E9", "\u2192", "\xE2", "\xC4"};
  const auto random_text = [&] {
    std::string s;
    if (rng() % 4 == 0) {
      const unsigned n = 100 + rng() % 5000;
      const unsigned rarity = std::array{40u, 400u, 4000u, 40000u}[rng() % 4];
      for (unsigned k = 0; k < n; ++k) {
        s += rng() % rarity == 0 ? vary_case(fragments[rng() % fragments.size()])
                                 : filler[rng() % filler.size()];
      }
      return s;
    }
    const unsigned n = rng() % 12;
    for (unsigned k = 0; k < n; ++k) s += vary_case(fragments[rng() % fragments.size()]);
    return s;
  };
  int matched = 0;
  for (int i = 0; i < 30000; ++i) {
    std::vector<ChatMessage> messages;
    if (rng() % 2 == 0) {
      messages.push_back(text_message(Role::User, random_text()));
    } else {
      std::vector<ContentPart> parts;
      const unsigned n = rng() % 4;
      for (unsigned k = 0; k < n; ++k) {
        if (rng() % 4 == 0) {
          parts.push_back(image(random_text()));
        } else {
          parts.push_back(TextPart{random_text()});
        }
      }
      messages.push_back(parts_message(Role::User, std::move(parts)));
    }
    if (rng() % 3 == 0) messages.push_back(text_message(Role::Assistant, random_text()));
    const auto expected = classify_naively(messages);
    ASSERT_EQ(classify_keywords(messages), expected)
        << text::debug_quote(types::content_text(messages.front().content));
    ASSERT_EQ(lowered_text(messages.front().content),
              types::content_text(lower_content(messages.front().content)));
    if (expected.intent != IntentCategory::Unknown) ++matched;
  }
  // The generator must exercise both outcomes to mean anything.
  EXPECT_GT(matched, 5000);
  EXPECT_LT(matched, 25000);
}

// Long texts are read in slices by interleaved automata; a keyword must be found
// wherever it lies relative to the slice boundaries, also spelled in upper case or
// with the Kelvin sign (which sends the scan down its byte-by-byte path). Every
// keyword at every place in texts of a few hundred bytes; in longer texts (read in
// larger slices first) the longest and shortest keyword of each group.
TEST(KeywordClassifier, FindsKeywordsAcrossSliceBoundaries) {
  const auto spellings_of = [](std::string_view kw) {
    std::vector<std::string> out{std::string(kw)};
    std::string upper(kw);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    out.push_back(upper);
    if (const auto k = kw.find('k'); k != std::string_view::npos) {
      out.push_back(std::string(kw).replace(k, 1, "\u212A"));
    }
    return out;
  };
  std::vector<std::string> all;
  std::vector<std::string> some;
  for (const auto& g : keyword_groups()) {
    std::string_view longest = g.keywords.front();
    std::string_view shortest = g.keywords.front();
    for (const auto kw : g.keywords) {
      for (auto& spelling : spellings_of(kw)) all.push_back(spelling);
      if (kw.size() > longest.size()) longest = kw;
      if (kw.size() < shortest.size()) shortest = kw;
    }
    for (const auto kw : {longest, shortest}) {
      for (auto& spelling : spellings_of(kw)) some.push_back(spelling);
    }
  }
  // The filler forms no keyword with any spelling, so the verdict is the same
  // wherever the spelling stands.
  const auto sweep = [](std::size_t length, const std::vector<std::string>& spellings) {
    for (const auto& spelling : spellings) {
      std::string text(length - spelling.size(), 'x');
      const auto expected = classify_naively({text_message(Role::User, spelling + text)});
      for (std::size_t at = 0; at + spelling.size() <= length; ++at) {
        text.insert(at, spelling);
        ASSERT_EQ(classify_keywords({text_message(Role::User, text)}), expected)
            << spelling << " at " << at << " of " << length;
        text.erase(at, spelling.size());
      }
    }
  };
  for (const std::size_t length : {400u, 401u, 512u, 900u}) sweep(length, all);
  for (const std::size_t length : {3089u, 3600u}) sweep(length, some);
}

// The classifier reads non-ASCII text without lower-casing it, relying on this: apart
// from 'İ' and the Kelvin sign, no character outside ASCII lower-cases to anything
// holding an ASCII byte.
TEST(KeywordClassifier, OnlyTwoNonAsciiCharactersLowerCaseToAscii) {
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string utf8;
    if (cp < 0x800) {
      utf8 = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      utf8 = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      utf8 = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    const std::string lower = text::to_lower(utf8);
    if (cp == 0x130) {
      ASSERT_EQ(lower, "i\u0307");
    } else if (cp == 0x212A) {
      ASSERT_EQ(lower, "k");
    } else {
      for (const char ch : lower) {
        ASSERT_NE(static_cast<unsigned char>(ch) & 0x80, 0u) << std::hex << static_cast<unsigned>(cp);
      }
    }
  }
}

TEST(LowerContent, LowersTextPartsAndKeepsImages) {
  const auto m = parts_message(Role::User, {TextPart{"ABC\u03A3"}, image("HTTP://X/Y.PNG"),
                                            TextPart{"\u212A"}});
  const auto lowered = lower_content(m.content);
  const auto* parts = lowered.parts();
  ASSERT_NE(parts, nullptr);
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ(std::get<TextPart>((*parts)[0]).text, "abc\u03C2");
  EXPECT_EQ(std::get<ImagePart>((*parts)[1]).image_url.url, "HTTP://X/Y.PNG");
  EXPECT_EQ(std::get<TextPart>((*parts)[2]).text, "k");
  EXPECT_EQ(lowered_text(m.content), "abc\u03C2\nk");
  EXPECT_EQ(lowered_text(text_message(Role::User, "A\u0130").content), "ai\u0307");
}

}  // namespace
}  // namespace quellmir::intent
