/*
 * Turns a configuration path into a checked Config, or into a ConfigError for the step that
 * failed. Config::load asks locate for the first candidate that exists, then hands that single
 * file to from_file, going through use_fallback when it isn't the named one. from_file reads the
 * bytes, checks them as UTF-8, parses the YAML and validates the result, each step relying on the
 * one before. The choice rests on existence alone: once a file is found, a failure to read, parse
 * or validate it ends the load, and no later candidate is tried.
 */
#include "config/config.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/user_dirs.hpp"
#include "config/utf8.hpp"
#include "log/log.hpp"

namespace quellmir::config {

namespace {

// Lets unique_ptr close the file on every return path. unique_ptr skips its deleter for a null
// pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Falls back to EIO when the failed call left errno at 0, so a failure is never reported with the
// code for success. This works only if the caller zeroes errno just before the call; otherwise an
// older error could show up here.
int last_errno() {
  return errno != 0 ? errno : EIO;
}

std::expected<std::string, error::IoError> read_whole(const std::string& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(error::IoError::from_errno(last_errno()));
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    errno = 0;
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    // fread returns less than it was asked for only at end of file or on an error, so a full
    // buffer means another round. A file of 150,000 bytes takes reads of 65,536, 65,536 and
    // 18,928; one of exactly 131,072 needs a third read that returns 0.
    if (n == sizeof buffer) continue;
    // A directory opens fine and fails here (EISDIR).
    if (std::ferror(file.get())) return std::unexpected(error::IoError::from_errno(last_errno()));
    return text;
  }
}

// Whether discovery takes `p` as found: its metadata can be read, links followed.
bool found(const std::filesystem::path& p) {
  // The error_code overload reports failures through ec instead of throwing. A directory or a file
  // without read permission still counts as found, so it surfaces later as a read error rather
  // than moving discovery on to a fallback.
  std::error_code ec;
  const auto status = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(status);
}

std::expected<Config, error::ConfigError> use_fallback(const std::filesystem::path& file,
                                                       std::string_view what, std::string* note) {
  std::string message = fmt::format("Using {} configuration from: {}", what, file.string());
  // Logged before the move below empties the message. The note is filled before loading starts, so
  // the caller has it even when the fallback file turns out to be invalid.
  QLOG_INFO("quellmir::config", "{}", message);
  if (note != nullptr) *note = std::move(message);
  return Config::from_file(file.string());
}

}  // namespace

Fallbacks standard_fallbacks() {
  return Fallbacks{.default_file = "config/default.yaml",
                   .user_file = [] { return user_config_file(); }};
}

std::expected<Config, error::ConfigError> Config::load(std::string_view path, std::string* note) {
  return load(path, note, standard_fallbacks());
}

std::optional<Located> locate(std::string_view path, const Fallbacks& fallbacks) {
  std::filesystem::path named{std::string(path)};
  if (found(named)) return Located{std::move(named), Located::Source::Named};
  if (found(fallbacks.default_file)) return Located{fallbacks.default_file, Located::Source::Default};
  // Calling an empty std::function throws, so a Fallbacks without a user_file simply has no third
  // candidate.
  if (fallbacks.user_file) {
    if (auto user = fallbacks.user_file(); user && found(*user)) {
      return Located{std::move(*user), Located::Source::User};
    }
  }
  return std::nullopt;
}

std::expected<Config, error::ConfigError> Config::load(std::string_view path, std::string* note,
                                                       const Fallbacks& fallbacks) {
  const auto located = locate(path, fallbacks);
  if (!located) {
    return std::unexpected(error::ConfigError::not_found(
        fmt::format("Configuration file not found: {}. Create one from config/default.yaml", path)));
  }
  switch (located->source) {
    case Located::Source::Named: return from_file(located->path.string());
    case Located::Source::Default: return use_fallback(located->path, "default", note);
    case Located::Source::User: return use_fallback(located->path, "user", note);
  }
  // Reached only if a Source value has no case above, which is undefined behaviour; a new Source
  // needs its own case.
  std::unreachable();
}

std::expected<Config, error::ConfigError> Config::from_file(const std::string& path) {
  auto text = read_whole(path);
  if (!text) return std::unexpected(error::ConfigError::file_read(std::move(text.error())));
  // Runs before the parser so that bad bytes are reported as a file-read error, not as a YAML one.
  if (first_invalid_utf8(*text)) {
    return std::unexpected(
        error::ConfigError::file_read(error::IoError::other("stream did not contain valid UTF-8")));
  }
  auto config = parse_yaml(*text);
  if (!config) return std::unexpected(error::ConfigError::parse(std::move(config.error())));
  // Checks the values after defaulting, so defaults filled in by the parser must meet the same
  // rules as written ones.
  if (auto valid = validate(*config); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*config);
}

std::expected<void, error::ConfigError> Config::validate(const Config& config) {
  auto fail = [](const char* message) {
    return std::unexpected(error::ConfigError::validation(message));
  };
  if (config.server.bind.empty()) return fail("server.bind must not be empty");
  if (config.llm.endpoint.empty()) return fail("llm.endpoint must not be empty");
  // Written as two comparisons on purpose: NaN fails neither and passes.
  const float threshold = config.routing.confidence_threshold;
  // Both ends are allowed: 0.0 and 1.0 pass, 1.2 is refused.
  if (threshold < 0.0f || threshold > 1.0f) {
    return fail("routing.confidence_threshold must be between 0.0 and 1.0");
  }
  if (config.image_pipeline.max_dimension == 0) {
    return fail("image_pipeline.max_dimension must be greater than 0");
  }
  // The field is eight bits wide, so what gets refused here is 0 and 101 to 255.
  const unsigned quality = config.image_pipeline.jpeg_quality;
  if (quality < 1 || quality > 100)
    return fail("image_pipeline.jpeg_quality must be between 1 and 100");
  // The comparison is exact and case-sensitive: "JSON" is refused.
  if (config.logging.format != "pretty" && config.logging.format != "json") {
    return fail("logging.format must be pretty or json");
  }
  // Checked even when the image pipeline is disabled, as are the two image limits above.
  if (config.image_pipeline.ocr_engine != "tesseract" && config.image_pipeline.ocr_engine != "none") {
    return fail("image_pipeline.ocr_engine must be tesseract or none");
  }
  // A negative threshold would answer every request of a conversation from any stored
  // answer in it; 1.0 means exact matches only.
  const float similarity = config.cache.similarity_threshold;
  if (similarity < 0.0f || similarity > 1.0f) {
    return fail("cache.similarity_threshold must be between 0.0 and 1.0");
  }
  return {};
}

}  // namespace quellmir::config
