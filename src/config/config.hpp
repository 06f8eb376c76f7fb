#pragma once
// The configuration: eight sections with their defaults, read once from YAML at
// start-up, validated, then shared read-only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quellmir::config {

struct ServerConfig {
  std::string bind = "127.0.0.1:8080";
  std::string upstream_url = "https://api.openai.com/v1";
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
  /// Host header values served; the bind address is served as well. ["*"]: any.
  std::vector<std::string> allowed_hosts = {"localhost", "127.0.0.0/8", "[::1]"};
  /// Origins the cross-origin layer admits. ["*"]: any, answered as "*".
  std::vector<std::string> cors_allowed_origins = {
      "http://localhost",  "http://127.0.0.1",    "http://[::1]",
      "vscode-webview://*", "chrome-extension://*", "moz-extension://*"};
  /// Largest answer read whole from the upstream or the local model server.
  std::uint64_t max_answer_bytes = 64ull * 1024 * 1024;
  /// Most bytes that answers read whole may hold at once, summed over all of them; 0 for
  /// no bound.
  std::uint64_t max_buffered_bytes = 256ull * 1024 * 1024;
  /// Largest request body on the chat route, which carries images (held whole while the
  /// request is served); other paths keep 2 MiB, and a smaller value counts as 2 MiB.
  std::uint64_t max_image_request_bytes = 32ull * 1024 * 1024;
  /// Most client connections open at once (lowered to fit the descriptor limit).
  std::uint64_t max_connections = 4096;
  /// Longest wait, once a signal ends serving, for answers in flight to finish.
  std::uint64_t shutdown_drain_secs = 30;
  /// Serves GET /metrics (Prometheus text format).
  bool metrics = false;

  bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
  std::string endpoint = "http://localhost:8081/v1/chat/completions";
  std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
  /// Most classification calls in flight towards the local model at once, background
  /// calls included; 0 for no limit.
  std::uint64_t max_concurrent_calls = 2;
  /// `max_tokens` of a classification call; 0 leaves it out.
  std::uint32_t classify_max_tokens = 200;
  /// Classification calls ask for a JSON object (`response_format`).
  bool json_mode = true;
  /// Longest a streamed local-model answer may last in all; zero for no limit.
  std::uint64_t stream_max_secs = 600;

  bool operator==(const LlmConfig&) const = default;
};

/// Defaults here are those of an absent section; a present section without
/// `local-only-intents` / `remote-only-intents` gets empty lists instead.
struct RoutingConfig {
  std::vector<std::string> local_only_intents = {"SHELL", "META"};
  std::vector<std::string> remote_only_intents = {"ARCHITECTURE", "EXPLORATION"};
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  /// Streamed requests go through classification, routing and compression too, instead
  /// of straight to the relay.
  bool process_streams = false;
  /// Model verdicts kept in memory, keyed by the text classified; 0 turns the cache off.
  std::uint64_t verdict_cache_entries = 4096;
  /// How long a kept verdict is used, counted from when the model gave it; 0: no limit.
  std::uint64_t verdict_cache_ttl_secs = 3600;
  /// How long a request waits for the model's verdict before the keyword verdict is
  /// used (the call goes on and its verdict is kept); 0 waits as long as the call lasts.
  std::uint64_t classify_budget_ms = 0;

  bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;

  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = "tesseract";
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  std::vector<std::string> ignored_directories = {"assets", "icons", "images",
                                                  "img",    "static", "public"};
  /// Send images as text (OCR, else a caption from the local model) instead of pixels.
  bool replace_with_text = false;

  bool operator==(const ImagePipelineConfig&) const = default;
};

/// Defaults here are those of an absent section; a present section without
/// `require-confirmation-for` gets an empty list instead.
struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = {"ls",  "find", "grep", "wc",     "cat",  "head",
                                               "tail", "git", "dotnet", "cargo", "npm"};
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  std::vector<std::string> require_confirmation_for = {"rm"};

  bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = ".cache/quellmir";
  /// The stored answers are kept under this many MiB, least recently used removed first.
  std::uint64_t max_size_mb = 1024;
  /// An answer larger than this is not stored.
  std::uint64_t max_entry_bytes = 8ull * 1024 * 1024;
  /// Base URL of an OpenAI-compatible server (`…/v1`) whose `/embeddings` compares the
  /// latest user message with stored ones; empty: only exact matches are served.
  std::string embeddings_endpoint;
  /// The model named in embedding requests; empty: `llm.model`.
  std::string embeddings_model;
  /// Time limit of one embedding request (it runs while the client waits).
  std::uint64_t embeddings_timeout_ms = 300;
  /// The most recently used answers are also held in memory, up to this many MiB.
  std::uint64_t memory_mb = 32;

  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";
  std::optional<std::string> file;
  bool include_request_id = true;

  bool operator==(const LoggingConfig&) const = default;
};

/// A secret rule of the user's own (`secrets.extra-rules`).
struct SecretRule {
  std::string id;
  std::string regex;
  bool operator==(const SecretRule&) const = default;
};

/// The guard on what goes to a remote API.
struct SecretsConfig {
  /// redact | block | report | off.
  std::string action = "redact";
  /// Placeholders in answers are turned back into the values.
  bool restore = true;
  std::uint64_t restore_ttl_secs = 3600;
  /// Most values kept for restoring at once, over all clients.
  std::uint64_t restore_max_entries = 100000;
  /// Requests with `x-quellmir-bypass` are scanned too.
  bool scan_bypass = true;
  std::vector<SecretRule> extra_rules;
  /// Exact values never treated as secrets.
  std::vector<std::string> allow;
  bool operator==(const SecretsConfig&) const = default;
};

/// Where discovery looks when the named file does not exist, in this order.
struct Fallbacks {
  std::filesystem::path default_file{"config/default.yaml"};
  /// The per-user file; asked only when the default file does not exist either.
  std::function<std::optional<std::filesystem::path>()> user_file;
};

/// config/default.yaml in the working directory, then the platform's per-user file.
Fallbacks standard_fallbacks();

/// The file discovery settles on, and where it was found.
struct Located {
  enum class Source : std::uint8_t { Named, Default, User };
  std::filesystem::path path;
  Source source;
};

/// The named path when it exists, else the first fallback that does; nullopt for none.
std::optional<Located> locate(std::string_view path, const Fallbacks& fallbacks);

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;
  SecretsConfig secrets;

  /// Finds the file (the named path, then config/default.yaml, then the per-user
  /// file) and loads it. When a fallback file is used, `note` (if given) receives the
  /// line that says which one, for the log once it is installed.
  static std::expected<Config, error::ConfigError> load(std::string_view path,
                                                        std::string* note = nullptr);
  /// load() with other fallback locations.
  static std::expected<Config, error::ConfigError> load(std::string_view path, std::string* note,
                                                        const Fallbacks& fallbacks);
  /// Reads, parses and validates one file.
  static std::expected<Config, error::ConfigError> from_file(const std::string& path);
  /// The validation rules, in order; the first that fails decides.
  static std::expected<void, error::ConfigError> validate(const Config& config);

  bool operator==(const Config&) const = default;
};

/// Reads a Config from YAML text with the defaulting and refusal rules (no validation).
std::expected<Config, error::YamlError> parse_yaml(std::string_view text);

}  // namespace quellmir::config
