#pragma once
// Tool definitions made acceptable to strict upstreams (`server.sanitize-tools`): names
// outside ^[a-zA-Z0-9_-]{1,64}$ (MCP-style names with dots, slashes, or too long) are
// renamed for the upstream and renamed back in its answer, so the client never sees the
// difference; exact duplicate definitions go once. Pure functions over records and bytes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/chat.hpp"

namespace quellmir::server {

/// The renames of one request, each as (name sent upstream, the client's name).
struct ToolRenames {
  std::vector<std::pair<std::string, std::string>> names;
  bool empty() const noexcept { return names.empty(); }
};

/// Whether a tool name matches ^[a-zA-Z0-9_-]{1,64}$.
bool is_strict_tool_name(std::string_view name) noexcept;

/// Drops exact duplicate tools and renames every function name that is not strict, in
/// the tools, an object `tool_choice` and the earlier assistant turns' `tool_calls`, to
/// a strict name unique in the request. Returns the renames made.
ToolRenames sanitize_tools(types::ChatCompletionRequest& request);

/// Puts the client's names back into a JSON text (an answer, or one event's data): each
/// string value of a member `name` that is a name sent upstream. nullopt-free: returns
/// the text unchanged when there is nothing to rename.
std::string restore_tool_names(const ToolRenames& renames, std::string json);

/// The same over a stream of bytes cut anywhere: whole lines are restored and passed
/// on, the unterminated rest waits for the next piece (or `finish`).
class ToolNameRestorer {
 public:
  explicit ToolNameRestorer(ToolRenames renames) : renames_(std::move(renames)) {}
  std::string feed(std::string_view piece);
  /// What is left of an unterminated last line.
  std::string finish();

 private:
  ToolRenames renames_;
  std::string pending_;
};

}  // namespace quellmir::server
