// Reads arbitrary bytes as a configuration document. It must never crash. A document
// that is read yields a whole Config whose texts are valid UTF-8, and writing that Config
// back as YAML and reading it again gives the same Config.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/utf8.hpp"

namespace {

using quellmir::config::Config;

// Aborts in every build type, unlike assert, which NDEBUG removes; the abort is what the fuzzer
// records as a failing input.
void require(bool ok) {
  if (!ok) std::abort();
}

// Decodes the code point at `i` of valid UTF-8 and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Plain char may be signed, so bytes from 0x80 up would turn negative and break the comparisons
  // and shifts below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return s[i++];
  // The lead byte alone gives the length. Nothing here checks that the following bytes exist, so
  // the caller must pass valid UTF-8.
  const int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C3 BC, 0xC3 & 0x1F is 3, and the loop then makes (3 << 6) | 0x3C, which is U+00FC.
  char32_t cp = c & (0x7F >> n);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += n;
  return cp;
}

// A double-quoted YAML scalar holding `s`, in printable ASCII only.
std::string yaml_quoted(std::string_view s) {
  std::string out = "\"";
  // There is no increment here because next_code_point moves i past the whole sequence.
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else {
      // Control characters, DEL and everything beyond ASCII become eight hex digits, a line feed
      // for example \U0000000A. The scalar therefore stays on one line and YAML's line folding
      // cannot change it.
      out += fmt::format("\\U{:08X}", static_cast<std::uint32_t>(cp));
    }
  }
  return out + "\"";
}

// Writes a flow sequence. The comma after the last item is allowed in YAML, so ["a", "b", ] holds
// two items, and an empty list gives [].
std::string yaml_quoted(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const auto& s : list) out += yaml_quoted(s) + ", ";
  return out + "]";
}

std::string number(float f) {
  // to_chars would write nan and inf without the leading dot that YAML's float forms have, so
  // these values are spelled out here.
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back to the same float, so
  // the round trip can be compared exactly and needs no tolerance.
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

std::string yes_no(bool b) {
  return b ? "true" : "false";
}

// Writes values even where they equal a default. Placeholders are filled by position, so a new key
// needs its argument at the matching place; two swapped booleans would still compile and land
// under the wrong keys.
std::string render(const Config& c) {
  std::string y;
  y += fmt::format(
      "server:\n  bind: {}\n  upstream-url: {}\n  upstream-timeout-secs: {}\n  sanitize-tools: "
      "{}\n  allowed-hosts: {}\n  cors-allowed-origins: {}\n  max-answer-bytes: {}\n"
      "  max-connections: {}\n  shutdown-drain-secs: {}\n  metrics: {}\n",
      yaml_quoted(c.server.bind), yaml_quoted(c.server.upstream_url),
      c.server.upstream_timeout_secs, yes_no(c.server.sanitize_tools),
      yaml_quoted(c.server.allowed_hosts), yaml_quoted(c.server.cors_allowed_origins),
      c.server.max_answer_bytes, c.server.max_connections, c.server.shutdown_drain_secs,
      yes_no(c.server.metrics));
  y += fmt::format(
      "llm:\n  endpoint: {}\n  model: {}\n  max-context: {}\n  temperature: {}\n  top-p: {}\n"
      "  top-k: {}\n  repeat-penalty: {}\n  timeout-secs: {}\n",
      yaml_quoted(c.llm.endpoint), yaml_quoted(c.llm.model), c.llm.max_context,
      number(c.llm.temperature), number(c.llm.top_p), c.llm.top_k, number(c.llm.repeat_penalty),
      c.llm.timeout_secs);
  y += fmt::format(
      "routing:\n  local-only-intents: {}\n  remote-only-intents: {}\n"
      "  confidence-threshold: {}\n  uncertain-fallback-to-remote: {}\n  process-streams: {}\n",
      yaml_quoted(c.routing.local_only_intents), yaml_quoted(c.routing.remote_only_intents),
      number(c.routing.confidence_threshold), yes_no(c.routing.uncertain_fallback_to_remote),
      yes_no(c.routing.process_streams));
  const auto& t = c.text_compression;
  y += fmt::format(
      "text-compression:\n  max-files-in-listing: {}\n  max-lines-per-file: {}\n"
      "  max-diff-hunks: {}\n  include-file-sizes: {}\n  include-timestamps: {}\n",
      t.max_files_in_listing, t.max_lines_per_file, t.max_diff_hunks, yes_no(t.include_file_sizes),
      yes_no(t.include_timestamps));
  const auto& i = c.image_pipeline;
  // The braces around jpeg_quality turn it into an unsigned and refuse a narrowing conversion, so
  // it is printed as a number.
  y += fmt::format(
      "image-pipeline:\n  enabled: {}\n  max-dimension: {}\n  jpeg-quality: {}\n"
      "  strip-metadata: {}\n  ocr-engine: {}\n  ocr-fallback-threshold: {}\n"
      "  vision-caption-max-tokens: {}\n  drop-decorative: {}\n"
      "  allowed-extensions: {}\n  ignored-directories: {}\n",
      yes_no(i.enabled), i.max_dimension, unsigned{i.jpeg_quality}, yes_no(i.strip_metadata),
      yaml_quoted(i.ocr_engine), number(i.ocr_fallback_threshold), i.vision_caption_max_tokens,
      yes_no(i.drop_decorative), yaml_quoted(i.allowed_extensions),
      yaml_quoted(i.ignored_directories));
  const auto& x = c.tool_execution;
  y += fmt::format(
      "tool-execution:\n  enabled: {}\n  allowed-commands: {}\n  command-timeout-sec: {}\n"
      "  max-output-bytes: {}\n  require-confirmation-for: {}\n",
      yes_no(x.enabled), yaml_quoted(x.allowed_commands), x.command_timeout_sec, x.max_output_bytes,
      yaml_quoted(x.require_confirmation_for));
  y += fmt::format(
      "cache:\n  enabled: {}\n  ttl-minutes: {}\n  similarity-threshold: {}\n"
      "  image-hash-cache: {}\n  cache-dir: {}\n",
      yes_no(c.cache.enabled), c.cache.ttl_minutes, number(c.cache.similarity_threshold),
      yes_no(c.cache.image_hash_cache), yaml_quoted(c.cache.cache_dir));
  // A missing file is written as a bare null; in quotes it would read back as a file named "null".
  y += fmt::format("logging:\n  level: {}\n  format: {}\n  file: {}\n  include-request-id: {}\n",
                   yaml_quoted(c.logging.level), yaml_quoted(c.logging.format),
                   c.logging.file ? yaml_quoted(*c.logging.file) : "null",
                   yes_no(c.logging.include_request_id));
  return y;
}

// Equality with NaN equal to NaN, which a NaN threshold needs.
bool same(Config a, Config b) {
  // The parameters are copies, so the pointers can be used to overwrite values without touching
  // the caller's configs. A float member missing from this table would make two configs differ
  // whenever it is NaN in both.
  const std::pair<float*, float*> floats[] = {
      {&a.llm.temperature, &b.llm.temperature},
      {&a.llm.top_p, &b.llm.top_p},
      {&a.llm.repeat_penalty, &b.llm.repeat_penalty},
      {&a.routing.confidence_threshold, &b.routing.confidence_threshold},
      {&a.image_pipeline.ocr_fallback_threshold, &b.image_pipeline.ocr_fallback_threshold},
      {&a.cache.similarity_threshold, &b.cache.similarity_threshold}};
  for (auto [x, y] : floats) {
    // NaN on one side only is a real difference, and must be caught before anything is
    // overwritten.
    if (std::isnan(*x) != std::isnan(*y)) return false;
    // NaN never equals itself, so where both sides hold it, both are set to zero and the final ==
    // sees them as equal.
    if (std::isnan(*x)) *x = *y = 0.0f;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input has no terminating zero and may contain zero bytes, so its length comes from size
  // alone.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = quellmir::config::parse_yaml(text);
  if (!config) {
    // Refusing a document is a normal outcome, but the error has to say something.
    require(!config.error().message.empty());
    return 0;
  }
  const Config& c = *config;
  // The lookup reports a position only when it finds a bad byte, so an empty result means the text
  // is valid.
  const auto valid = [](std::string_view s) { return !quellmir::config::first_invalid_utf8(s); };
  // These checks come before render, whose decoder trusts the lead bytes and could read past the
  // end of a text cut off inside a sequence.
  for (const std::string* s :
       {&c.server.bind, &c.server.upstream_url, &c.llm.endpoint, &c.llm.model,
        &c.image_pipeline.ocr_engine, &c.cache.cache_dir, &c.logging.level, &c.logging.format}) {
    require(valid(*s));
  }
  // The log file is optional and is looked at only when set.
  if (c.logging.file) require(valid(*c.logging.file));
  for (const auto* list :
       {&c.routing.local_only_intents, &c.routing.remote_only_intents,
        &c.image_pipeline.allowed_extensions, &c.image_pipeline.ignored_directories,
        &c.tool_execution.allowed_commands, &c.tool_execution.require_confirmation_for}) {
    for (const auto& s : *list) require(valid(s));
  }
  (void)Config::validate(c);

  // From here on the input is text made by render, so a refusal is a failure and no longer a
  // normal outcome.
  const std::string again_text = render(c);
  auto again = quellmir::config::parse_yaml(again_text);
  if (!again) {
    // Prints the error and the rendered text before aborting, because the fuzzer saves only the
    // original input.
    std::fprintf(stderr, "written form refused: %s\n%s\n", again.error().display().c_str(),
                 again_text.c_str());
    std::abort();
  }
  // Compares with same and not ==, since a document may set a float to .nan and still be read.
  require(same(c, *again));
  return 0;
}
