#include "intent/keywords.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>
#include <utility>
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
// that copy: upper-case ASCII letters move like their lower-case forms, and the only
// non-ASCII characters whose lower-case form holds ASCII are handled by hand ('İ' ->
// "i" + U+0307, Kelvin sign -> "k"; the tests check this against the whole code
// space). Any other non-ASCII byte, valid or not, lower-cases to non-ASCII bytes,
// which no keyword contains, so it sends the automaton back to its start.
//
// Bytes map to 32 classes (one per keyword character, one for every other byte, one
// for 0xC4 and 0xE2, which may start 'İ' or the Kelvin sign). Table rows are states
// with one entry per class, holding the target row already multiplied by 32, so a
// step is one add and one load and the table stays within the first-level cache.
// Rows of states that need attention (a keyword ends there, or the lead byte of 'İ'
// or the Kelvin sign was just read) sit at or above a power of two, so one bit test
// tells whether anything happened.
class KeywordAutomaton {
 public:
  explicit KeywordAutomaton(std::span<const KeywordGroup> groups) {
    // Classes of the keyword characters, and the trie with the lowest group index of
    // the keywords ending at each node.
    std::array<std::uint8_t, 128> class_of{};
    std::uint8_t classes = 1;
    std::vector<std::array<int, kStride>> go(1);
    go[0].fill(-1);
    std::vector<unsigned> out(1, kNoGroup);
    std::size_t longest = 0;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      for (const auto kw : groups[gi].keywords) {
        longest = std::max(longest, kw.size());
        std::size_t node = 0;
        for (const char c : kw) {
          const auto b = static_cast<unsigned char>(c);
          if (b >= 0x80 || text::ascii_lower(c) != c) {
            throw std::logic_error("keywords must be lower-case ASCII");
          }
          if (class_of[b] == 0) {
            if (classes == kLeadClass) throw std::logic_error("too many keyword characters");
            class_of[b] = classes++;
          }
          auto& next = go[node][class_of[b]];
          if (next < 0) {
            next = static_cast<int>(go.size());
            go.emplace_back().fill(-1);
            out.push_back(kNoGroup);
          }
          node = static_cast<std::size_t>(go[node][class_of[b]]);
        }
        out[node] = std::min(out[node], static_cast<unsigned>(gi));
      }
    }
    overlap_ = longest == 0 ? 0 : longest - 1;
    for (std::size_t b = 0; b < 256; ++b) {
      class_[b] = b < 0x80 ? class_of[static_cast<unsigned char>(
                                 text::ascii_lower(static_cast<char>(b)))]
                           : 0;
    }
    class_[0xC4] = kLeadClass;
    class_[0xE2] = kLeadClass;

    // Breadth-first: failure links, inherited outputs, full transitions.
    const std::size_t n = go.size();
    std::vector<std::size_t> order{0};
    std::deque<std::size_t> queue;
    std::vector<std::size_t> fail(n, 0);
    for (auto& t : go[0]) {
      if (t < 0) {
        t = 0;
      } else {
        queue.push_back(static_cast<std::size_t>(t));
      }
    }
    while (!queue.empty()) {
      const std::size_t u = queue.front();
      queue.pop_front();
      order.push_back(u);
      const std::size_t f = fail[u];
      out[u] = std::min(out[u], out[f]);
      for (std::size_t c = 0; c < kStride; ++c) {
        int& t = go[u][c];
        if (t < 0) {
          t = go[f][c];
        } else {
          fail[static_cast<std::size_t>(t)] = u == 0 ? 0 : static_cast<std::size_t>(go[f][c]);
          queue.push_back(static_cast<std::size_t>(t));
        }
      }
    }

    // Rows: quiet states from 0 (the start state first), then from a power of two the
    // states that report a group, then the row entered on a lead byte.
    std::vector<std::uint32_t> row(n);
    std::uint32_t quiet = 0;
    std::uint32_t loud = 0;
    for (const std::size_t u : order) (out[u] == kNoGroup ? quiet : loud) += 1;
    const std::uint32_t base = std::bit_ceil(std::max(quiet, loud + 1));
    if (std::size_t{2} * base * kStride > std::numeric_limits<std::uint16_t>::max() + 1u) {
      throw std::logic_error("keyword automaton too large");
    }
    quiet = 0;
    loud = base;
    for (const std::size_t u : order) row[u] = out[u] == kNoGroup ? quiet++ : loud++;
    const std::uint32_t lead_row = loud;
    flag_ = base * kStride;
    lead_ = lead_row * kStride;

    table_.assign(static_cast<std::size_t>(lead_row + 1) * kStride, 0);
    group_.assign(lead_row + 1, kNoGroup);
    const auto fill_row = [&](std::uint32_t r, std::size_t u) {
      for (std::size_t c = 0; c < kStride; ++c) {
        const std::uint32_t target =
            c == kLeadClass ? lead_ : row[static_cast<std::size_t>(go[u][c])] * kStride;
        table_[r * kStride + c] = static_cast<std::uint16_t>(target);
      }
    };
    for (std::size_t u = 0; u < n; ++u) {
      fill_row(row[u], u);
      group_[row[u]] = static_cast<std::uint8_t>(out[u]);
    }
    fill_row(lead_row, 0);  // after the lead byte the automaton is at its start
  }

  // Lowers `best` to the lowest group index of a keyword in `text`; stops early once
  // nothing lower can be found.
  void scan(std::string_view text, unsigned& best) const noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t from = 0;
    std::uint32_t state = 0;
    if (!scan_blocks<512>(p, n, from, state, best) || !scan_blocks<64>(p, n, from, state, best)) {
      scan_exact(p, n, 0, 0, best);  // the text holds 'İ' or a Kelvin sign
      return;
    }
    if (best != 0) scan_exact(p, n, from, state, best);
  }

 private:
  static constexpr std::size_t kStride = 32;
  static constexpr std::uint8_t kLeadClass = kStride - 1;
  static constexpr std::size_t kStreams = 6;

  // The automaton, byte by byte from `i` in state `s`, with 'İ' and the Kelvin sign.
  void scan_exact(const unsigned char* p, std::size_t n, std::size_t i, std::uint32_t s,
                  unsigned& best) const noexcept {
    while (i < n) {
      const std::uint32_t prev = s;
      s = table_[s + class_[p[i]]];
      if ((s & flag_) != 0) [[unlikely]] {
        if (s == lead_) {
          if (p[i] == 0xC4 && i + 1 < n && p[i + 1] == 0xB0) {
            // 'İ': an 'i', then a combining dot that ends any keyword.
            if (report(table_[prev + class_['i']], best)) return;
            s = 0;
            i += 2;
            continue;
          }
          if (p[i] == 0xE2 && i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA) {
            s = table_[prev + class_['k']];  // Kelvin sign: a 'k'
            if (report(s, best)) return;
            i += 3;
            continue;
          }
        } else if (report(s, best)) {
          return;
        }
      }
      ++i;
    }
  }

  // Blocks of kStreams slices of `Slice` bytes, each slice read by its own automaton,
  // the automata stepped in turn for instruction-level parallelism (the slices lie at
  // fixed distances, so one pointer addresses them all). Each automaton starts from
  // the start state `overlap_` bytes before its slice: a state never remembers more
  // than the longest keyword less one byte, so by the slice's first byte it is in the
  // state a single pass would be in. Keywords ending in those lead-in bytes are real,
  // merely reported twice.
  //
  // On entry everything before `from` has been read and `state` is the automaton's
  // state there; on return the same holds for the bytes the blocks covered. Returns
  // false when the text holds 'İ' or a Kelvin sign (`best` stays valid).
  template <std::size_t Slice>
  [[gnu::noinline]] bool scan_blocks(const unsigned char* p, std::size_t n, std::size_t& from,
                                     std::uint32_t& state, unsigned& best) const noexcept {
    constexpr std::size_t kBlock = kStreams * Slice;
    // At the very start the first slice needs no lead-in: it begins where the text does.
    std::size_t block = from == 0 ? overlap_ : from;
    if (block + kBlock > n) return true;
    const std::uint16_t* const table = table_.data();
    const std::uint8_t* const cls = class_.data();
    const std::uint32_t flag = flag_;
    std::array<std::uint32_t, kStreams> st{};
    for (; block + kBlock <= n; block += kBlock) {
      st.fill(0);
      // Slice k of this block is read at r[k * Slice] as r runs over the lead-in and
      // the first slice.
      const unsigned char* r = p + block - overlap_;
      const unsigned char* const end = p + block + Slice;
      for (; r != end; ++r) {
        if ((step_all<Slice>(r, st, table, cls, std::make_index_sequence<kStreams>{}) & flag) !=
            0) [[unlikely]] {
          switch (attend<Slice>(p, n, r, st, best)) {
            case Attention::GoOn: break;
            case Attention::Done: return true;
            case Attention::Special: return false;
          }
        }
      }
    }
    from = block;
    state = st[kStreams - 1];
    return true;
  }

  // One step of every automaton; returns the OR of the new states.
  template <std::size_t Slice, std::size_t... K>
  [[gnu::always_inline]] static std::uint32_t step_all(const unsigned char* r,
                                                      std::array<std::uint32_t, kStreams>& st,
                                                      const std::uint16_t* table,
                                                      const std::uint8_t* cls,
                                                      std::index_sequence<K...>) noexcept {
    ((st[K] = table[st[K] + cls[r[K * Slice]]]), ...);
    return (st[K] | ...);
  }

  enum class Attention : std::uint8_t { GoOn, Done, Special };

  // The rare case, kept out of the loop: some automaton reports a group, or has just
  // read a byte that may start 'İ' or the Kelvin sign.
  template <std::size_t Slice>
  [[gnu::noinline, gnu::cold]] Attention attend(const unsigned char* p, std::size_t n,
                                               const unsigned char* r,
                                               const std::array<std::uint32_t, kStreams>& st,
                                               unsigned& best) const noexcept {
    for (std::size_t k = 0; k < kStreams; ++k) {
      if ((st[k] & flag_) == 0) continue;
      if (st[k] == lead_) {
        if (special_at(p, n, static_cast<std::size_t>(r + k * Slice - p))) {
          return Attention::Special;
        }
      } else if (report(st[k], best)) {
        return Attention::Done;
      }
    }
    return Attention::GoOn;
  }

  static bool special_at(const unsigned char* p, std::size_t n, std::size_t i) noexcept {
    return (p[i] == 0xC4 && i + 1 < n && p[i + 1] == 0xB0) ||
           (p[i] == 0xE2 && i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA);
  }

  // Records the group of the state at row offset `s`; true once nothing lower can be
  // found.
  bool report(std::uint32_t s, unsigned& best) const noexcept {
    best = std::min<unsigned>(best, group_[s / kStride]);
    return best == 0;
  }

  std::array<std::uint8_t, 256> class_{};
  std::vector<std::uint16_t> table_;
  std::vector<std::uint8_t> group_;  // per row; kNoGroup for quiet rows and the lead row
  std::uint32_t flag_ = 0;
  std::uint32_t lead_ = 0;
  std::size_t overlap_ = 0;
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
  if (content.is_none()) return content;
  std::vector<types::ContentPart> parts;
  parts.reserve(content.parts()->size());
  for (const auto& part : *content.parts()) {
    if (const auto* tp = std::get_if<types::TextPart>(&part)) {
      parts.emplace_back(types::TextPart{.text = text::to_lower(tp->text), .extra = tp->extra});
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
  if (content.is_none()) return out;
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
