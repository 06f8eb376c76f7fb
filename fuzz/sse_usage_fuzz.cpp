// Feeds arbitrary bytes, cut into arbitrary chunks, to the event-stream usage scanner
// and checks, for every input:
// - the usages reported equal those of the plain definition fed the same chunks: append
//   the chunk to a buffer, read every complete line (one CR before the LF dropped),
//   parse every "data: " payload other than [DONE] as JSON, drop the handled bytes,
//   and clear a rest longer than the bound;
// - when no line is longer than the bound, the chunking changes nothing: the usages
//   equal those found with all bytes in one chunk;
// - the scanner never holds more than the bound.
// The chunk sizes and the bound (the real one, or a small one so that long lines are
// reached) are taken from the end of the input, the stream bytes from its front.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/sse_usage.hpp"
#include "types/json.hpp"

using namespace quellmir;
using server::StreamUsage;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class PlainScanner {
 public:
  explicit PlainScanner(std::size_t bound) : bound_(bound) {}

  void feed(std::string_view chunk, std::vector<StreamUsage>& found) {
    buffer_.append(chunk);
    std::size_t pos = 0;
    for (std::size_t lf; (lf = buffer_.find('\n', pos)) != std::string::npos; pos = lf + 1) {
      std::string_view line(buffer_.data() + pos, lf - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() < 6 || !line.starts_with("data: ")) continue;
      const std::string_view payload = line.substr(6);
      if (payload == "[DONE]") continue;
      const auto counts = types::scan_usage(payload);
      if (!counts || !counts->prompt_tokens || !counts->completion_tokens) continue;
      if (*counts->prompt_tokens == 0 && *counts->completion_tokens == 0) continue;
      found.push_back({*counts->prompt_tokens, *counts->completion_tokens});
    }
    buffer_.erase(0, pos);
    if (buffer_.size() > bound_) buffer_.clear();
  }

 private:
  std::size_t bound_;
  std::string buffer_;
};

bool every_line_within(std::string_view bytes, std::size_t bound) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    if ((lf == std::string_view::npos ? bytes.size() : lf) > bound) return false;
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t bound =
      in.ConsumeBool() ? server::kMaxPartialLine : in.ConsumeIntegralInRange<std::size_t>(0, 300);

  // Chunk sizes come from the back of the input, chunk bytes from the front.
  std::vector<std::string> chunks;
  std::string all;
  while (in.remaining_bytes() > 0) {
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, in.remaining_bytes());
    chunks.push_back(in.ConsumeBytesAsString(n));
    all += chunks.back();
  }

  server::SseUsageScanner scanner(bound);
  PlainScanner plain(bound);
  std::vector<StreamUsage> found;
  std::vector<StreamUsage> expected;
  for (const auto& c : chunks) {
    scanner.feed(c, [&](StreamUsage u) { found.push_back(u); });
    plain.feed(c, expected);
    check(scanner.buffered() <= bound);
  }
  check(found == expected);

  if (every_line_within(all, bound)) {
    server::SseUsageScanner whole(bound);
    std::vector<StreamUsage> at_once;
    whole.feed(all, [&](StreamUsage u) { at_once.push_back(u); });
    check(found == at_once);
  }
  return 0;
}
