#include "config/yaml_tree.hpp"

#include <memory>
#include <unordered_map>

#include <libfyaml.h>

namespace quellmir::config::yaml {

namespace {

struct DiagDeleter {
  void operator()(fy_diag* d) const noexcept { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const noexcept { fy_parser_destroy(p); }
};

// Owns one event until the parser gets it back.
class Event {
 public:
  Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
  ~Event() {
    if (event_ != nullptr) fy_parser_event_free(parser_, event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  fy_event* operator->() const { return event_; }
  explicit operator bool() const { return event_ != nullptr; }
  fy_event* get() const { return event_; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

std::string token_text(fy_token* token) {
  if (token == nullptr) return {};
  std::size_t len = 0;
  const char* p = fy_token_get_text(token, &len);
  return p == nullptr ? std::string() : std::string(p, len);
}

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

Position position_of(fy_event* e) {
  const fy_mark* m = fy_event_start_mark(e);
  if (m == nullptr || m->line < 0 || m->column < 0) return {};
  Position at{static_cast<std::size_t>(m->line) + 1, static_cast<std::size_t>(m->column) + 1};
  // The parser marks where the content starts; point at the quote or the `*` before it.
  bool indicator = e->type == FYET_ALIAS;
  if (e->type == FYET_SCALAR) {
    const auto style = fy_token_scalar_style(e->scalar.value);
    indicator = style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED;
  }
  if (indicator && at.column > 1) --at.column;
  return at;
}

error::YamlError refusal(std::string message, Position at) {
  return error::YamlError{std::move(message), at.line, at.column};
}

// The parser's first error, or a generic one when it collected none.
error::YamlError parser_error(fy_diag* diag) {
  void* it = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(diag, &it)) {
    if (e->type < FYET_ERROR || e->msg == nullptr) continue;
    return error::YamlError{e->msg, static_cast<std::size_t>(e->line > 0 ? e->line : 0),
                            static_cast<std::size_t>(e->column > 0 ? e->column : 0)};
  }
  return error::YamlError{"invalid YAML", 0, 0};
}

class Builder {
 public:
  std::expected<void, error::YamlError> on_event(fy_event* e) {
    switch (e->type) {
      case FYET_NONE:
      case FYET_STREAM_START:
      case FYET_STREAM_END:
      case FYET_DOCUMENT_END: return {};
      case FYET_DOCUMENT_START:
        if (documents_++ > 0) {
          return std::unexpected(
              refusal("expected a single YAML document, found more", position_of(e)));
        }
        return {};
      case FYET_SCALAR: {
        Node n;
        n.kind = Node::Kind::Scalar;
        n.plain = fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN;
        n.text = token_text(e->scalar.value);
        n.tag = token_text(e->scalar.tag);
        const std::size_t index = add(std::move(n), e);
        remember(e->scalar.anchor, index);
        return {};
      }
      case FYET_ALIAS: {
        const std::string name = token_text(e->alias.anchor);
        const auto found = anchors_.find(name);
        if (found == anchors_.end()) {
          return std::unexpected(refusal("unknown anchor `" + name + "`", position_of(e)));
        }
        Node n;
        n.kind = Node::Kind::Alias;
        n.target = found->second;
        add(std::move(n), e);
        return {};
      }
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START: {
        const bool seq = e->type == FYET_SEQUENCE_START;
        Node n;
        n.kind = seq ? Node::Kind::Sequence : Node::Kind::Mapping;
        n.tag = token_text(seq ? e->sequence_start.tag : e->mapping_start.tag);
        const std::size_t index = add(std::move(n), e);
        // The anchor names the collection only once it is complete.
        open_.push_back(
            {index, token_text(seq ? e->sequence_start.anchor : e->mapping_start.anchor)});
        return {};
      }
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        if (!open_.empty()) {
          Open done = std::move(open_.back());
          open_.pop_back();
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

  std::size_t add(Node n, fy_event* e) {
    Position at = position_of(e);
    // An empty value has no mark of its own: it is where its key is.
    if (at.line == 0) at = last_;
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

  void remember(fy_token* anchor, std::size_t index) {
    if (anchor != nullptr) anchors_[token_text(anchor)] = index;
  }

  Tree tree_;
  std::vector<Open> open_;
  std::unordered_map<std::string, std::size_t> anchors_;
  Position last_;
  int documents_ = 0;
};

}  // namespace

std::expected<Tree, error::YamlError> build_tree(std::string_view text) {
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
  diag_cfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) return std::unexpected(error::YamlError{"cannot create the YAML reader", 0, 0});
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                              FYPCF_JSON_NONE | FYPCF_ALLOW_DUPLICATE_KEYS);
  cfg.diag = diag.get();
  // Destroyed before the diagnostics object it refers to.
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return std::unexpected(error::YamlError{"cannot create the YAML reader", 0, 0});
  // An empty input still needs a valid pointer.
  static constexpr char kEmpty[] = "";
  if (fy_parser_set_string(parser.get(), text.empty() ? kEmpty : text.data(), text.size()) != 0) {
    return std::unexpected(error::YamlError{"cannot read the YAML text", 0, 0});
  }

  Builder builder;
  for (;;) {
    Event e(parser.get(), fy_parser_parse(parser.get()));
    if (!e) break;
    if (auto r = builder.on_event(e.get()); !r) return std::unexpected(std::move(r.error()));
  }
  if (fy_parser_get_stream_error(parser.get())) return std::unexpected(parser_error(diag.get()));
  return builder.take();
}

}  // namespace quellmir::config::yaml
