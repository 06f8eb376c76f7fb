/*
 * Turns the event stream of libyaml into a flat vector of nodes that refer to each other by index.
 * build_tree pulls one event at a time and hands it to Builder, which appends a node and links it
 * to the innermost collection still open. Aliases are resolved on the way, against the anchors
 * completed so far. A syntax error from the parser and a refusal from Builder both end the loop
 * and reach the caller as a YamlError.
 */
#include "config/yaml_tree.hpp"

#include <unordered_map>

#include <yaml.h>

namespace quellmir::config::yaml {

namespace {

// Owns the parser state for one text.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (!ok_) return;
    // An empty input still needs a valid pointer.
    static constexpr unsigned char kEmpty[] = "";
    const auto* data =
        text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
    // libyaml keeps this pointer and does not copy the bytes, so `text` must outlive the parser.
    yaml_parser_set_input_string(&parser_, data, text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  explicit operator bool() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// Owns one event until it is deleted.
class Event {
 public:
  Event() = default;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Reads the next event; false on a syntax error.
  bool next(yaml_parser_t* parser) {
    // Call this once per Event: a second call would overwrite the first event without freeing it.
    filled_ = yaml_parser_parse(parser, &event_) != 0;
    return filled_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

// Copies the text, because libyaml frees it with the event. An absent tag or anchor becomes an
// empty string.
std::string text_of(const yaml_char_t* p) {
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
}

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

Position position_of(const yaml_mark_t& m) { return {m.line + 1, m.column + 1}; }

error::YamlError refusal(std::string message, Position at) {
  return error::YamlError{std::move(message), at.line, at.column};
}

// The parser's refusal: what it found, and in which construct when it says so.
error::YamlError parser_error(const yaml_parser_t& p) {
  std::string message = p.problem != nullptr ? p.problem : "invalid YAML";
  Position at = position_of(p.problem_mark);
  if (p.error == YAML_READER_ERROR) {
    // Reader errors carry a byte offset instead of a mark; the callers check encoding and
    // control characters first, so these are rare.
    at = {};
  } else if (p.context != nullptr) {
    const Position where = position_of(p.context_mark);
    message += " " + std::string(p.context) + " started at line " + std::to_string(where.line) +
               " column " + std::to_string(where.column);
  }
  return error::YamlError{std::move(message), at.line, at.column};
}

class Builder {
 public:
  std::expected<void, error::YamlError> on_event(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT: return {};
      case YAML_DOCUMENT_START_EVENT:
        // The first document sees 0 and passes; a second one sees 1 and is refused at its start.
        if (documents_++ > 0) {
          return std::unexpected(refusal("expected a single YAML document, found more",
                                         position_of(e.start_mark)));
        }
        return {};
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        Node n;
        n.kind = Node::Kind::Scalar;
        n.plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        // Copied by length, since an escape in a quoted scalar can produce a zero byte.
        n.text.assign(reinterpret_cast<const char*>(s.value), s.length);
        n.tag = text_of(s.tag);
        // A value left out (`key:` with nothing after it) is an empty plain scalar with no
        // place of its own: it is reported where its key is.
        const bool left_out =
            n.plain && s.length == 0 && s.tag == nullptr && s.anchor == nullptr;
        const std::size_t index = add(std::move(n), left_out ? last_ : position_of(e.start_mark));
        // A repeated anchor name replaces the earlier one; aliases already built keep their old
        // target.
        if (s.anchor != nullptr) anchors_[text_of(s.anchor)] = index;
        return {};
      }
      case YAML_ALIAS_EVENT: {
        const std::string name = text_of(e.data.alias.anchor);
        const auto found = anchors_.find(name);
        if (found == anchors_.end()) {
          return std::unexpected(
              refusal("unknown anchor `" + name + "`", position_of(e.start_mark)));
        }
        Node n;
        n.kind = Node::Kind::Alias;
        n.target = found->second;
        add(std::move(n), position_of(e.start_mark));
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        Node n;
        n.kind = seq ? Node::Kind::Sequence : Node::Kind::Mapping;
        n.tag = text_of(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        // Added before it is pushed on open_, so that it is linked to its parent and not to
        // itself.
        const std::size_t index = add(std::move(n), position_of(e.start_mark));
        // The anchor names the collection only once it is complete.
        open_.push_back(
            {index, text_of(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor)});
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open_.empty()) {
          Open done = std::move(open_.back());
          open_.pop_back();
          // Registering only here keeps the tree free of cycles: an alias inside the collection
          // cannot find that collection.
          if (!done.anchor.empty()) anchors_[done.anchor] = done.index;
        }
        return {};
    }
    return {};
  }

  Tree take() { return std::move(tree_); }

 private:
  struct Open {
    std::size_t index;
    std::string anchor;
  };

  // Links by index, as growing the vector moves the nodes. `{a: [b]}` gives mapping 0, `a` 1,
  // sequence 2 and `b` 3; node 0 then lists 1 and 2, node 2 lists 3.
  std::size_t add(Node n, Position at) {
    last_ = at;
    n.line = at.line;
    n.column = at.column;
    const std::size_t index = tree_.nodes.size();
    tree_.nodes.push_back(std::move(n));
    if (open_.empty()) {
      tree_.root = index;
    } else {
      tree_.nodes[open_.back().index].items.push_back(index);
    }
    return index;
  }

  Tree tree_;
  std::vector<Open> open_;
  std::unordered_map<std::string, std::size_t> anchors_;
  Position last_;
  int documents_ = 0;
};

}  // namespace

std::expected<Tree, error::YamlError> build_tree(std::string_view text) {
  Parser parser(text);
  if (!parser) return std::unexpected(error::YamlError{"cannot create the YAML reader", 0, 0});

  Builder builder;
  for (;;) {
    // A fresh Event each turn, so its destructor frees the libyaml data on every way out of the
    // loop.
    Event e;
    if (!e.next(parser.get())) return std::unexpected(parser_error(*parser.get()));
    if (auto r = builder.on_event(*e); !r) return std::unexpected(std::move(r.error()));
    // libyaml keeps reporting success with empty events after the stream end, so without this
    // break the loop would never finish.
    if (e->type == YAML_STREAM_END_EVENT) break;
  }
  return builder.take();
}

}  // namespace quellmir::config::yaml
