#pragma once
// Context compression: before a request leaves the workstation, the long blocks inside
// user messages (logs and tracebacks, file listings, code and file contents, diffs) are
// cut to their head and tail, with one notice line in place of what was cut. Prose is
// never cut, and image parts stay where they are among the text parts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace quellmir::pipeline {

/// Returns the messages in order with every user message's text compressed by
/// `compress_text` (each text part of a part list on its own; image and other parts
/// kept in place); messages of other roles are copied unchanged.
std::vector<types::ChatMessage> compress_context(const config::TextCompressionConfig& settings,
                                                 const std::vector<types::ChatMessage>& messages);

/// The same, reusing the storage of the given messages.
std::vector<types::ChatMessage> compress_context(const config::TextCompressionConfig& settings,
                                                 std::vector<types::ChatMessage>&& messages);

/// Splits `text` into prose and blocks and cuts each block over its limit, keeping its
/// head and tail: listings to `max_files_in_listing` entries (sizes and timestamps of
/// `ls -l` entries kept or dropped by `include_file_sizes` / `include_timestamps`), code
/// and file contents to `max_lines_per_file` lines, logs and tracebacks to
/// `max_lines_per_file` lines with the tail weighted, diffs to `max_diff_hunks` hunks per
/// file (file headers kept, each hunk to `max_lines_per_file` lines). nullopt when
/// nothing changes. Line ends (LF or CRLF) are kept as they came.
std::optional<std::string> compress_text(const config::TextCompressionConfig& settings,
                                         std::string_view text);

}  // namespace quellmir::pipeline
