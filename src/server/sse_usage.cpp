#include "server/sse_usage.hpp"

#include <cstring>

#include "types/json.hpp"

namespace quellmir::server {
namespace {

constexpr std::string_view kDataPrefix = "data: ";

// A JSON text can only hold a member named usage if it contains those five bytes, or
// spells a letter of the key with a \u escape. Any other payload reports no usage, so
// it is not parsed: this keeps the per-event cost at a search or two.
bool may_name_usage(std::string_view payload) {
  return payload.find("usage") != std::string_view::npos ||
         payload.find("\\u") != std::string_view::npos;
}

const char* find_lf(const char* from, const char* end) {
  return static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
}

// Whether the line made of `held` followed by [from, to) begins with "data: ".
bool joined_starts_with_data(std::string_view held, const char* from, const char* to) {
  const std::size_t n = kDataPrefix.size();
  if (held.size() >= n) return held.starts_with(kDataPrefix);
  const std::size_t missing = n - held.size();
  if (static_cast<std::size_t>(to - from) < missing) return false;
  return kDataPrefix.starts_with(held) && std::memcmp(from, kDataPrefix.data() + held.size(), missing) == 0;
}

}  // namespace

std::optional<StreamUsage> line_usage(std::string_view line) {
  if (line.size() < kDataPrefix.size() || !line.starts_with(kDataPrefix)) return std::nullopt;
  const std::string_view payload = line.substr(kDataPrefix.size());
  if (payload == "[DONE]" || !may_name_usage(payload)) return std::nullopt;
  const auto counts = types::scan_usage(payload);
  if (!counts || !counts->prompt_tokens || !counts->completion_tokens) return std::nullopt;
  if (*counts->prompt_tokens == 0 && *counts->completion_tokens == 0) return std::nullopt;
  return StreamUsage{*counts->prompt_tokens, *counts->completion_tokens};
}

void SseUsageScanner::feed_impl(std::string_view chunk, Sink sink, void* context) {
  auto handle = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto usage = read_line_(line)) sink(context, *usage);
  };

  if (chunk.empty()) return;
  const char* pos = chunk.data();
  const char* const end = pos + chunk.size();

  if (!partial_.empty()) {
    const char* lf = find_lf(pos, end);
    if (lf == nullptr) {
      // Still no line end: keep waiting while the line stays within the bound.
      if (partial_.size() + chunk.size() > max_partial_) {
        partial_.clear();
        ++dropped_;
      } else {
        partial_.append(chunk);
      }
      return;
    }
    // The held line ends here. Only an event line is worth joining up and reading.
    if (joined_starts_with_data(partial_, pos, lf)) {
      partial_.append(pos, lf);
      handle(partial_);
    }
    partial_.clear();
    // A completed line may have been far longer than the bound; don't keep its room.
    if (partial_.capacity() > 2 * max_partial_) std::string().swap(partial_);
    pos = lf + 1;
  }

  // Lines that begin and end inside the chunk are read where they are.
  while (pos != end) {
    const char* lf = find_lf(pos, end);
    if (lf == nullptr) break;
    handle(std::string_view(pos, static_cast<std::size_t>(lf - pos)));
    pos = lf + 1;
  }

  const auto rest = static_cast<std::size_t>(end - pos);
  if (rest <= max_partial_) {
    partial_.assign(pos, rest);
  } else {
    ++dropped_;
  }
}

bool is_usage_only_event(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("data:")) return false;
  std::string_view payload = line.substr(5);
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  if (!may_name_usage(payload)) return false;
  return types::is_usage_only_chunk(payload);
}

void UsageEventFilter::line(std::string_view line_with_lf, std::string& out) {
  std::string_view line = line_with_lf.substr(0, line_with_lf.size() - 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (drop_blank_) {
    drop_blank_ = false;
    if (line.empty()) return;
  }
  if (is_usage_only_event(line)) {
    drop_blank_ = true;
    return;
  }
  out.append(line_with_lf);
}

std::string UsageEventFilter::filter(std::string chunk) {
  // Most chunks hold whole events that name no usage: they pass as they are.
  if (held_.empty() && !passing_ && !drop_blank_ && !chunk.empty() && chunk.back() == '\n' &&
      !may_name_usage(chunk)) {
    return chunk;
  }
  std::string out;
  out.reserve(chunk.size() + held_.size());
  std::string_view rest = chunk;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    if (passing_) {
      const std::size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
      if (lf != std::string_view::npos) passing_ = false;
      continue;
    }
    if (lf == std::string_view::npos) {
      if (held_.size() + rest.size() > max_partial_) {
        out += held_;
        out.append(rest);
        held_.clear();
        drop_blank_ = false;
        passing_ = true;
      } else {
        held_.append(rest);
      }
      break;
    }
    if (held_.empty()) {
      line(rest.substr(0, lf + 1), out);
    } else {
      held_.append(rest.substr(0, lf + 1));
      line(held_, out);
      held_.clear();
    }
    rest.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace quellmir::server
