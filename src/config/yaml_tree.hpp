#pragma once
// A YAML document as a small tree of nodes with their positions, built from the parser's
// events, with anchors resolved. Only the configuration reader uses it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quellmir::config::yaml {

struct Node {
  enum class Kind : std::uint8_t { Scalar, Sequence, Mapping, Alias };

  Kind kind = Kind::Scalar;
  /// Plain (unquoted, not a block) scalar: only these resolve to null, bools and numbers.
  bool plain = false;
  /// Scalar content, escapes and folding already applied.
  std::string text;
  /// Resolved tag ("tag:yaml.org,2002:str", "!local", "!"); empty when untagged.
  std::string tag;
  /// Where the node starts, 1-based.
  std::size_t line = 0;
  std::size_t column = 0;
  /// Sequence: the elements. Mapping: key, value, key, value, …
  std::vector<std::size_t> items;
  /// Alias: the anchored node it stands for (never itself an alias).
  std::size_t target = 0;
};

struct Tree {
  std::vector<Node> nodes;
  /// The root of the one document; absent for a stream without documents.
  std::optional<std::size_t> root;

  /// The node itself, or the node an alias stands for.
  const Node& deref(std::size_t index) const {
    const Node& n = nodes[index];
    return n.kind == Node::Kind::Alias ? nodes[n.target] : n;
  }
};

/// Parses `text` (valid UTF-8) into a tree. Refuses YAML syntax errors, streams with more
/// than one document and aliases of unknown anchors. Duplicate keys are kept.
std::expected<Tree, error::YamlError> build_tree(std::string_view text);

}  // namespace quellmir::config::yaml
