#pragma once
// Context compression: user messages flattened to plain text and cut to their first
// lines before a request leaves the workstation.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace quellmir::pipeline {

/// Returns the messages in order: every user message becomes a plain-text message
/// (its parts' texts joined) cut by `truncate_lines` to `max_files_in_listing` lines,
/// keeping name, tool_call_id and tool_calls; one with image parts keeps its parts, the
/// images in place and each text part cut on its own. Messages of other roles are
/// copied unchanged.
std::vector<types::ChatMessage> compress_context(const config::TextCompressionConfig& settings,
                                                 const std::vector<types::ChatMessage>& messages);

/// The same, reusing the storage of the given messages.
std::vector<types::ChatMessage> compress_context(const config::TextCompressionConfig& settings,
                                                 std::vector<types::ChatMessage>&& messages);

/// `text` unchanged when it has at most `max_lines` lines (line feed ends a line, a
/// final line feed adds no empty line); otherwise a notice line followed by the first
/// `max_lines` lines, each ended by one line feed (a carriage return before the line
/// feed dropped).
std::string truncate_lines(std::string_view text, std::uint64_t max_lines);

}  // namespace quellmir::pipeline
