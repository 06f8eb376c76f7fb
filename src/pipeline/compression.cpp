#include "pipeline/compression.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace quellmir::pipeline {
namespace {

// Counts in blocks with a byte-wide tally so the compiler can keep the whole block in
// vector registers (std::count widens every byte to a 64-bit sum).
std::uint64_t count_line_feeds(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t total = 0;
  constexpr std::size_t kBlock = 128;  // fits the byte-wide tally
  for (; n >= kBlock; p += kBlock, n -= kBlock) {
    unsigned char tally = 0;
    for (std::size_t j = 0; j < kBlock; ++j) tally += p[j] == '\n' ? 1 : 0;
    total += tally;
  }
  for (; n > 0; ++p, --n) total += *p == '\n' ? 1 : 0;
  return total;
}

std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const std::uint64_t feeds = count_line_feeds(text);
  return text.back() == '\n' ? feeds : feeds + 1;
}

std::string cut_lines(std::string_view text, std::uint64_t lines, std::uint64_t max_lines) {
  std::string out = fmt::format("[Output truncated: {} lines -> showing first {}]\n", lines,
                                max_lines);
  // Find the end of the kept part first so the result is allocated once.
  std::size_t end = 0;
  for (std::uint64_t kept = 0; kept < max_lines; ++kept) {
    const void* lf = std::memchr(text.data() + end, '\n', text.size() - end);
    // Fewer line feeds than lines only happens for the last line, which is never kept
    // here: at least one line beyond `max_lines` exists.
    end = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
  }
  out.reserve(out.size() + end);
  std::size_t pos = 0;
  while (pos < end) {
    const std::size_t lf = text.find('\n', pos);
    std::size_t line_end = lf;
    if (line_end > pos && text[line_end - 1] == '\r') --line_end;
    out.append(text.data() + pos, line_end - pos);
    out += '\n';
    pos = lf + 1;
  }
  return out;
}

std::string truncate_owned(std::string text, std::uint64_t max_lines) {
  const std::uint64_t lines = count_lines(text);
  if (lines <= max_lines) return text;
  return cut_lines(text, lines, max_lines);
}

bool has_image_part(const std::vector<types::ContentPart>& parts) {
  for (const auto& part : parts) {
    if (std::holds_alternative<types::ImagePart>(part)) return true;
  }
  return false;
}

// Images stay where they were among the text parts; each text part is cut on its own,
// parts of other types are dropped as in the flattened form.
std::vector<types::ContentPart> compress_parts(std::vector<types::ContentPart> parts, std::uint64_t max_lines) {
  std::vector<types::ContentPart> out;
  out.reserve(parts.size());
  for (auto& part : parts) {
    if (auto* t = std::get_if<types::TextPart>(&part)) {
      t->text = truncate_owned(std::move(t->text), max_lines);
      out.push_back(std::move(part));
    } else if (std::holds_alternative<types::ImagePart>(part)) {
      out.push_back(std::move(part));
    }
  }
  return out;
}

}  // namespace

std::string truncate_lines(std::string_view text, std::uint64_t max_lines) {
  const std::uint64_t lines = count_lines(text);
  if (lines <= max_lines) return std::string(text);
  return cut_lines(text, lines, max_lines);
}

std::vector<types::ChatMessage> compress_context(const config::TextCompressionConfig& settings,
                                                 const std::vector<types::ChatMessage>& messages) {
  std::vector<types::ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    if (m.role != types::Role::User) {
      out.push_back(m);
      continue;
    }
    if (m.content.is_none()) {
      out.push_back(m);
      continue;
    }
    // Every member but the content goes out as it came.
    types::ChatMessage c;
    c.role = types::Role::User;
    if (const auto* t = m.content.text()) {
      c.content.value = truncate_lines(*t, settings.max_files_in_listing);
    } else if (has_image_part(*m.content.parts())) {
      c.content.value = compress_parts(*m.content.parts(), settings.max_files_in_listing);
    } else {
      c.content.value =
          truncate_owned(types::content_text(m.content), settings.max_files_in_listing);
    }
    c.name = m.name;
    c.tool_call_id = m.tool_call_id;
    c.tool_calls = m.tool_calls;
    c.extra = m.extra;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<types::ChatMessage> compress_context(const config::TextCompressionConfig& settings,
                                                 std::vector<types::ChatMessage>&& messages) {
  for (auto& m : messages) {
    if (m.role != types::Role::User || m.content.is_none()) continue;
    if (auto* t = std::get_if<std::string>(&m.content.value)) {
      *t = truncate_owned(std::move(*t), settings.max_files_in_listing);
    } else if (auto* parts = std::get_if<std::vector<types::ContentPart>>(&m.content.value);
               parts != nullptr && has_image_part(*parts)) {
      m.content.value = compress_parts(std::move(*parts), settings.max_files_in_listing);
    } else {
      m.content.value = truncate_owned(types::content_text(m.content), settings.max_files_in_listing);
    }
  }
  return std::move(messages);
}

}  // namespace quellmir::pipeline
