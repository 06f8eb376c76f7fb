#pragma once
// The error model: ConfigError for configuration problems, ProxyError for everything
// that fails while serving, the wrapped errors of the I/O, YAML, JSON and HTTP layers,
// and the rendering of an error as a log chain or an HTTP answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace quellmir::error {

/// An operating-system or other I/O failure.
struct IoError {
  /// Set for OS errors; empty for errors of kind "other".
  std::error_code code;
  std::string message;

  /// The OS error `e` (an errno value), with the system's text.
  static IoError from_errno(int e);
  static IoError from_code(std::error_code ec);
  /// An error of kind "other" carrying only a text.
  static IoError other(std::string message);

  /// "Permission denied (os error 13)", or the text alone for kind "other".
  std::string display() const;
  /// `Os { code: 13, message: "Permission denied" }` or `Custom { kind: Other, error: "…" }`.
  std::string debug() const;
};

/// The YAML reader's refusal, with the position it refers to (1-based; 0 when unknown).
struct YamlError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  /// "duplicate field `bind` at line 3 column 3".
  std::string display() const;
  std::string debug() const;
};

/// The JSON reader's refusal: what is wrong, at which element and where in the text.
struct JsonError {
  /// True when the text is not JSON at all; false when valid JSON does not fit the
  /// expected record (the two are answered differently).
  bool syntax = false;
  std::string message;
  /// Path of the failing element, such as `messages[2].content`; empty for the root.
  std::string path;
  std::size_t line = 0;
  std::size_t column = 0;

  /// "messages[2].content: missing field `content` at line 1 column 57".
  std::string display() const;
  std::string debug() const;
};

/// A failed outbound HTTP call, classified the way the log lines report it.
struct HttpError {
  std::string message;
  /// Underlying causes, outermost first.
  std::vector<std::string> causes;
  bool is_connect = false;
  bool is_timeout = false;
  bool is_body = false;
  bool is_decode = false;
  bool is_builder = false;

  std::string display() const { return message; }
  std::string debug() const;
};

class ConfigError {
 public:
  enum class Kind : std::uint8_t { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(IoError e) { return ConfigError(Kind::FileRead, std::move(e)); }
  static ConfigError parse(YamlError e) { return ConfigError(Kind::Parse, std::move(e)); }
  static ConfigError not_found(std::string text) { return ConfigError(Kind::NotFound, std::move(text)); }
  static ConfigError validation(std::string text) {
    return ConfigError(Kind::Validation, std::move(text));
  }

  Kind kind() const noexcept { return kind_; }
  /// The text of NotFound and Validation; empty for the others.
  const std::string& text() const;
  const IoError* io() const noexcept { return std::get_if<IoError>(&payload_); }
  const YamlError* yaml() const noexcept { return std::get_if<YamlError>(&payload_); }

  /// "Invalid configuration: server.bind must not be empty".
  std::string display() const;
  /// `Validation("server.bind must not be empty")`.
  std::string debug() const;
  /// Display texts of the underlying causes, outermost first (FileRead, Parse only).
  std::vector<std::string> causes() const;

 private:
  using Payload = std::variant<std::string, IoError, YamlError>;
  ConfigError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

class ProxyError {
 public:
  /// The order is the position that selects the code and the status.
  enum class Kind : std::uint8_t {
    Config, Http, Json, Llm, Intent, Image, Io, Timeout, InvalidRequest, Upstream, Routing,
    ToolExecution,
  };

  // Errors of the lower layers convert implicitly, so a failing call can be passed on.
  ProxyError(ConfigError e) : kind_(Kind::Config), payload_(std::move(e)) {}  // NOLINT
  ProxyError(HttpError e) : kind_(Kind::Http), payload_(std::move(e)) {}      // NOLINT
  ProxyError(JsonError e) : kind_(Kind::Json), payload_(std::move(e)) {}      // NOLINT
  ProxyError(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}          // NOLINT

  static ProxyError llm(std::string t) { return {Kind::Llm, std::move(t)}; }
  static ProxyError intent(std::string t) { return {Kind::Intent, std::move(t)}; }
  static ProxyError image(std::string t) { return {Kind::Image, std::move(t)}; }
  static ProxyError timeout(std::string t) { return {Kind::Timeout, std::move(t)}; }
  static ProxyError invalid_request(std::string t) { return {Kind::InvalidRequest, std::move(t)}; }
  static ProxyError upstream(std::string t) { return {Kind::Upstream, std::move(t)}; }
  static ProxyError routing(std::string t) { return {Kind::Routing, std::move(t)}; }
  static ProxyError tool_execution(std::string t) { return {Kind::ToolExecution, std::move(t)}; }

  Kind kind() const noexcept { return kind_; }
  /// Machine-readable code, such as "UPSTREAM_ERROR".
  std::string_view code() const noexcept;
  /// HTTP status of the answer for this error.
  unsigned status() const noexcept;
  /// Variant name, such as "Upstream".
  std::string_view name() const noexcept;

  /// Text payload of the text-carrying variants; empty for the others.
  const std::string& text() const;
  const ConfigError* config() const noexcept { return std::get_if<ConfigError>(&payload_); }
  const HttpError* http() const noexcept { return std::get_if<HttpError>(&payload_); }
  const JsonError* json() const noexcept { return std::get_if<JsonError>(&payload_); }
  const IoError* io() const noexcept { return std::get_if<IoError>(&payload_); }

  /// "Upstream error: abc".
  std::string display() const;
  /// `Upstream("abc")`, `Config(Validation("…"))`.
  std::string debug() const;
  /// Display texts of the underlying causes, outermost first.
  std::vector<std::string> causes() const;

 private:
  using Payload = std::variant<std::string, ConfigError, HttpError, JsonError, IoError>;
  ProxyError(Kind k, std::string t) : kind_(k), payload_(std::move(t)) {}
  Kind kind_;
  Payload payload_;
};

/// The display text followed by " → " and each cause in turn.
std::string error_chain(const ProxyError& e);
std::string error_chain(const HttpError& e);
std::string error_chain(const ConfigError& e);

/// The answer for a request that ended in an error: the variant's status and the body
/// {"error":{"code":…,"message":…}}, sent with content-type application/json.
struct ErrorAnswer {
  unsigned status;
  std::string body;
};
ErrorAnswer to_answer(const ProxyError& e);

}  // namespace quellmir::error
