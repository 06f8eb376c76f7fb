#include "intent/keywords.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>
#include <variant>

#include "text/case_map.hpp"

namespace quellmir::intent {
namespace {

using namespace std::string_view_literals;

// Trailing blanks are part of the keywords.
constexpr std::array kShell{"list the"sv,  "show files"sv, "ls "sv,         "dir "sv,
                            "find "sv,     "grep "sv,      "count files"sv, "how many"sv,
                            "search for"sv, "look for"sv,  "run "sv,        "execute "sv,
                            "build"sv,     "compile"sv,    "test"sv};
constexpr std::array kMeta{"who are you"sv, "what are you"sv,      "about you"sv,
                           "your name"sv,   "your capabilities"sv, "limitations"sv};
constexpr std::array kSimpleCode{"fix "sv,      "error in"sv,  "syntax"sv,       "regex"sv,
                                 "how do i "sv, "what is the "sv, "what does"sv, "help me "sv,
                                 "one-liner"sv, "shorten"sv,   "simplify"sv};
constexpr std::array kDebug{"error"sv,     "exception"sv,   "stack trace"sv,
                            "crash"sv,     "bug"sv,         "failed to"sv,
                            "not working"sv, "why is it"sv, "debug"sv};
constexpr std::array kVision{"screenshot"sv, "image"sv,        "picture"sv,      "photo"sv,
                             "diagram"sv,    "look at this"sv, "see attached"sv, "see the"sv};
constexpr std::array kReview{"review"sv,  "audit"sv,  "security"sv, "performance"sv,
                             "analyze"sv, "check "sv, "assess"sv,   "evaluate"sv};
constexpr std::array kArchitecture{"design"sv,      "refactor"sv,    "architecture"sv,
                                   "improve"sv,     "restructure"sv, "pattern"sv,
                                   "new feature"sv, "implement"sv,   "plan "sv};
constexpr std::array kExploration{"how does"sv,   "how does this work"sv, "where is"sv,
                                  "find where"sv, "understand"sv,         "explain"sv,
                                  "document"sv,   "show me the"sv};

constexpr std::array<KeywordGroup, 8> kGroups{{
    {IntentCategory::Shell, 0.8f, "Matched shell-related keywords", kShell},
    {IntentCategory::Meta, 0.9f, "Matched meta-question keywords", kMeta},
    {IntentCategory::SimpleCode, 0.7f, "Matched simple code keywords", kSimpleCode},
    {IntentCategory::Debug, 0.75f, "Matched debug/error keywords", kDebug},
    {IntentCategory::Vision, 0.8f, "Matched vision-related keywords", kVision},
    {IntentCategory::Review, 0.7f, "Matched review/analysis keywords", kReview},
    {IntentCategory::Architecture, 0.7f, "Matched architecture/design keywords", kArchitecture},
    {IntentCategory::Exploration, 0.7f, "Matched exploration/understanding keywords",
     kExploration},
}};

constexpr unsigned kNoGroup = std::numeric_limits<std::uint8_t>::max();

// A deterministic automaton over all keywords at once (Aho-Corasick with the failure
// links folded into a full transition table). One pass over the text finds the lowest
// group index of any keyword occurring in it, which is the group that testing the
// table in order would pick.
//
// The text is read as it would be after full Unicode lower-casing, without building
// that copy: ASCII letters are folded on the fly, and the only non-ASCII characters
// whose lower-case form holds ASCII are handled by hand ('İ' -> "i" + U+0307, Kelvin
// sign -> "k"; the tests check this against the whole code space). Any other non-ASCII
// byte, valid or not, lower-cases to non-ASCII bytes, which no keyword contains, so it
// sends the automaton back to its start.
class KeywordAutomaton {
 public:
  explicit KeywordAutomaton(std::span<const KeywordGroup> groups) {
    std::array<int, 128> class_of{};
    class_of.fill(-1);
    int classes = 1;  // class 0: any byte no keyword contains
    for (const auto& g : groups) {
      for (const auto kw : g.keywords) {
        for (const char c : kw) {
          const auto b = static_cast<unsigned char>(c);
          if (b >= 0x80 || text::ascii_lower(c) != c) {
            throw std::logic_error("keywords must be lower-case ASCII");
          }
          if (class_of[b] < 0) class_of[b] = classes++;
        }
      }
    }
    stride_ = static_cast<std::uint32_t>(classes);
    for (unsigned b = 0; b < 256; ++b) {
      std::uint8_t cls = 0;
      if (b < 0x80) {
        const auto lowered = static_cast<unsigned char>(text::ascii_lower(static_cast<char>(b)));
        cls = static_cast<std::uint8_t>(std::max(class_of[lowered], 0));
      }
      class_table_[b] = cls;
    }
    class_table_[0xC4] = kSpecial;  // lead byte of U+0130
    class_table_[0xE2] = kSpecial;  // lead byte of U+212A
    class_i_ = class_table_['i'];
    class_k_ = class_table_['k'];

    // The trie, with the lowest group index of the keywords ending at each node.
    std::vector<std::vector<int>> go(1, std::vector<int>(stride_, -1));
    std::vector<unsigned> out(1, kNoGroup);
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      for (const auto kw : groups[gi].keywords) {
        int node = 0;
        for (const char c : kw) {
          const auto cls = static_cast<std::size_t>(class_of[static_cast<unsigned char>(c)]);
          if (go[static_cast<std::size_t>(node)][cls] < 0) {
            go[static_cast<std::size_t>(node)][cls] = static_cast<int>(go.size());
            go.emplace_back(stride_, -1);
            out.push_back(kNoGroup);
          }
          node = go[static_cast<std::size_t>(node)][cls];
        }
        auto& o = out[static_cast<std::size_t>(node)];
        o = std::min(o, static_cast<unsigned>(gi));
      }
    }

    // Breadth-first: failure links, inherited outputs, full transitions.
    const std::size_t n = go.size();
    std::vector<int> fail(n, 0);
    std::vector<std::size_t> order;
    order.reserve(n);
    std::deque<std::size_t> queue;
    for (std::uint32_t c = 0; c < stride_; ++c) {
      int& t = go[0][c];
      if (t < 0) {
        t = 0;
      } else {
        fail[static_cast<std::size_t>(t)] = 0;
        queue.push_back(static_cast<std::size_t>(t));
      }
    }
    order.push_back(0);
    while (!queue.empty()) {
      const std::size_t u = queue.front();
      queue.pop_front();
      order.push_back(u);
      const auto f = static_cast<std::size_t>(fail[u]);
      out[u] = std::min(out[u], out[f]);
      for (std::uint32_t c = 0; c < stride_; ++c) {
        int& t = go[u][c];
        if (t < 0) {
          t = go[f][c];
        } else {
          fail[static_cast<std::size_t>(t)] = go[f][c];
          queue.push_back(static_cast<std::size_t>(t));
        }
      }
    }

    // Renumber so that states reporting a group come last: one comparison per byte
    // then tells whether anything was found. The start state stays 0.
    std::vector<std::size_t> rank(n);
    std::size_t next_rank = 0;
    for (const std::size_t u : order) {
      if (out[u] == kNoGroup) rank[u] = next_rank++;
    }
    const std::size_t first_output = next_rank;
    for (const std::size_t u : order) {
      if (out[u] != kNoGroup) rank[u] = next_rank++;
    }
    if (n * stride_ > std::numeric_limits<std::uint16_t>::max()) {
      throw std::logic_error("keyword automaton too large");
    }
    // Entries hold the target's row offset (state * stride), saving a multiply per byte.
    next_.assign(n * stride_, 0);
    group_.assign(n, kNoGroup);
    for (std::size_t u = 0; u < n; ++u) {
      for (std::uint32_t c = 0; c < stride_; ++c) {
        next_[rank[u] * stride_ + c] =
            static_cast<std::uint16_t>(rank[static_cast<std::size_t>(go[u][c])] * stride_);
      }
      group_[rank[u]] = static_cast<std::uint8_t>(out[u]);
    }
    first_output_ = static_cast<std::uint32_t>(first_output * stride_);
  }

  // Lowers `best` to the lowest group index of a keyword in `text`; stops early once
  // nothing lower can be found.
  void scan(std::string_view text, unsigned& best) const noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::uint32_t s = 0;
    std::size_t i = 0;
    // Returns true once nothing lower than `best` can be found.
    const auto step = [&](std::uint8_t cls) {
      s = next_[s + cls];
      if (s >= first_output_) [[unlikely]] {
        best = std::min<unsigned>(best, group_[s / stride_]);
        return best == 0;
      }
      return false;
    };
    while (i < n) {
      const std::uint8_t cls = class_table_[p[i]];
      if (cls != kSpecial) [[likely]] {
        if (step(cls)) return;
        ++i;
      } else if (p[i] == 0xC4 && i + 1 < n && p[i + 1] == 0xB0) {
        if (step(class_i_)) return;  // 'İ' lower-cases to 'i' and a combining dot
        s = 0;
        i += 2;
      } else if (p[i] == 0xE2 && i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA) {
        if (step(class_k_)) return;  // Kelvin sign lower-cases to 'k'
        i += 3;
      } else {
        s = 0;
        ++i;
      }
    }
  }

 private:
  static constexpr std::uint8_t kSpecial = 0xFF;

  std::array<std::uint8_t, 256> class_table_{};
  std::uint8_t class_i_ = 0;
  std::uint8_t class_k_ = 0;
  std::uint32_t stride_ = 1;
  std::uint32_t first_output_ = 0;
  std::vector<std::uint16_t> next_;
  std::vector<std::uint8_t> group_;
};

const KeywordAutomaton& automaton() {
  static const KeywordAutomaton a(kGroups);
  return a;
}

IntentClassification no_user_message() {
  return {IntentCategory::Unknown, 0.3f, "No user message found", std::nullopt};
}

}  // namespace

std::span<const KeywordGroup> keyword_groups() noexcept { return kGroups; }

const types::ChatMessage* latest_user_message(
    const std::vector<types::ChatMessage>& messages) noexcept {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == types::Role::User) return &*it;
  }
  return nullptr;
}

types::MessageContent lower_content(const types::MessageContent& content) {
  types::MessageContent out;
  if (const auto* t = content.text()) {
    out.value = text::to_lower(*t);
    return out;
  }
  std::vector<types::ContentPart> parts;
  parts.reserve(content.parts()->size());
  for (const auto& part : *content.parts()) {
    if (const auto* tp = std::get_if<types::TextPart>(&part)) {
      parts.emplace_back(types::TextPart{text::to_lower(tp->text)});
    } else {
      parts.push_back(part);
    }
  }
  out.value = std::move(parts);
  return out;
}

std::string lowered_text(const types::MessageContent& content) {
  if (const auto* t = content.text()) return text::to_lower(*t);
  std::string out;
  bool first = true;
  for (const auto& part : *content.parts()) {
    if (const auto* tp = std::get_if<types::TextPart>(&part)) {
      if (!first) out += '\n';
      out += text::to_lower(tp->text);
      first = false;
    }
  }
  return out;
}

IntentClassification classify_keywords(const std::vector<types::ChatMessage>& messages) {
  const types::ChatMessage* message = latest_user_message(messages);
  if (message == nullptr || message->content.empty()) return no_user_message();

  const KeywordAutomaton& a = automaton();
  unsigned best = kNoGroup;
  if (const auto* t = message->content.text()) {
    a.scan(*t, best);
  } else {
    // The parts are joined with line feeds, which no keyword contains: scanning each
    // text part from the start state finds the same keywords.
    for (const auto& part : *message->content.parts()) {
      if (const auto* tp = std::get_if<types::TextPart>(&part)) a.scan(tp->text, best);
      if (best == 0) break;
    }
  }
  if (best == kNoGroup) {
    return {IntentCategory::Unknown, 0.3f, "No patterns matched, using default", std::nullopt};
  }
  const KeywordGroup& g = kGroups[best];
  return {g.category, g.confidence, std::string(g.reasoning), std::nullopt};
}

}  // namespace quellmir::intent
