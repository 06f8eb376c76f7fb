/*
 * Renders errors as display text, debug text, cause chains and HTTP answers. A ProxyError holds a
 * kind, which is the index into the tables below, and a payload, which is either plain text or a
 * wrapped error that renders itself. Display and debug texts are therefore built from the inside
 * out, each layer adding its own prefix or variant name. error_chain and to_answer sit on top and
 * use only the public methods of the errors.
 */
#include "error/error.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "text/format.hpp"

namespace quellmir::error {

namespace {

// The four tables follow the order of ProxyError::Kind. A new kind needs an entry at the same
// place in each: a std::array with too few initializers still compiles and fills its end with
// empty texts or a status of 0.
constexpr std::size_t kVariants = 12;

constexpr std::array<std::string_view, kVariants> kNames = {
    "Config", "Http",    "Json",           "Llm",      "Intent",  "Image",
    "Io",     "Timeout", "InvalidRequest", "Upstream", "Routing", "ToolExecution",
};

constexpr std::array<std::string_view, kVariants> kPrefixes = {
    "Configuration error: ", "HTTP request error: ", "JSON error: ",
    "LLM inference error: ", "Intent classification error: ", "Image processing error: ",
    "IO error: ",            "Timeout error: ",      "Invalid request: ",
    "Upstream error: ",      "Routing error: ",      "Tool execution error: ",
};

constexpr std::array<std::string_view, kVariants> kCodes = {
    "CONFIG_ERROR",  "HTTP_ERROR",    "JSON_ERROR",      "LLM_ERROR",
    "INTENT_ERROR",  "IMAGE_ERROR",   "IO_ERROR",        "TIMEOUT_ERROR",
    "INVALID_REQUEST", "UPSTREAM_ERROR", "ROUTING_ERROR", "TOOL_EXECUTION_ERROR",
};

// Timeout is at position 7, which gives 504 here and "TIMEOUT_ERROR" in kCodes.
constexpr std::array<unsigned, kVariants> kStatuses = {
    500, 502, 400, 502, 500, 422, 500, 504, 400, 502, 500, 500,
};

// Ties the count to the enum as long as ToolExecution stays its last member: a kind inserted
// before it stops the build until kVariants grows.
static_assert(static_cast<std::size_t>(ProxyError::Kind::ToolExecution) + 1 == kVariants);

std::size_t pos(ProxyError::Kind k) { return static_cast<std::size_t>(k); }

// The text() methods return a reference, so the empty result needs an object that outlives the
// call.
const std::string& empty_text() {
  static const std::string empty;
  return empty;
}

std::string chain(std::string head, const std::vector<std::string>& causes) {
  for (const auto& c : causes) {
    head += " \u2192 ";
    head += c;
  }
  return head;
}

}  // namespace

// strerror may reuse its buffer on a later call; the text is copied into the message at once.
IoError IoError::from_errno(int e) { return IoError{std::error_code(e, std::generic_category()), std::strerror(e)}; }

IoError IoError::from_code(std::error_code ec) { return IoError{ec, ec.message()}; }

// The default error_code has the value 0 and tests false, which is how display() and debug()
// recognise the kind "other".
IoError IoError::other(std::string message) { return IoError{{}, std::move(message)}; }

std::string IoError::display() const {
  if (!code) return message;
  return fmt::format("{} (os error {})", message, code.value());
}

std::string IoError::debug() const {
  if (!code) return fmt::format("Custom {{ kind: Other, error: {} }}", text::debug_quote(message));
  return fmt::format("Os {{ code: {}, message: {} }}", code.value(), text::debug_quote(message));
}

std::string YamlError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string YamlError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", text::debug_quote(message), line, column);
}

std::string JsonError::display() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  // The path and the position are optional on their own: an error at the root with a known line
  // has only the suffix.
  if (line != 0) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, path: {}, line: {}, column: {})", text::debug_quote(message),
                     text::debug_quote(path), line, column);
}

std::string HttpError::debug() const {
  // The first flag set wins: a call marked both is_connect and is_timeout is reported as
  // "Connect". With no flag set the kind is "Request".
  std::string kind = is_builder   ? "Builder"
                     : is_connect ? "Connect"
                     : is_timeout ? "Timeout"
                     : is_body    ? "Body"
                     : is_decode  ? "Decode"
                                  : "Request";
  std::string out = fmt::format("HttpError {{ kind: {}, message: {}", kind, text::debug_quote(message));
  if (!causes.empty()) {
    out += ", source: [";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      if (i) out += ", ";
      out += text::debug_quote(causes[i]);
    }
    out += ']';
  }
  out += " }";
  return out;
}

// Looks at the payload and not at kind_, so a wrapped error yields the shared empty string.
const std::string& ConfigError::text() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty_text();
}

std::string ConfigError::display() const {
  // io() and yaml() are dereferenced unchecked. This holds because the constructor is private and
  // the factories pair FileRead with an IoError and Parse with a YamlError; a new factory must
  // keep such a pairing.
  switch (kind_) {
    case Kind::FileRead: return "Failed to read configuration file: " + io()->display();
    case Kind::Parse: return "Failed to parse configuration: " + yaml()->display();
    case Kind::NotFound: return "Configuration file not found: " + text();
    case Kind::Validation: return "Invalid configuration: " + text();
  }
  return {};
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::FileRead: return "FileRead(" + io()->debug() + ")";
    case Kind::Parse: return "Parse(" + yaml()->debug() + ")";
    case Kind::NotFound: return "NotFound(" + text::debug_quote(text()) + ")";
    case Kind::Validation: return "Validation(" + text::debug_quote(text()) + ")";
  }
  return {};
}

// The wrapped error's text is already part of display(), so a chain shows it twice: once after the
// prefix and once as a cause.
std::vector<std::string> ConfigError::causes() const {
  switch (kind_) {
    case Kind::FileRead: return {io()->display()};
    case Kind::Parse: return {yaml()->display()};
    case Kind::NotFound:
    case Kind::Validation: return {};
  }
  return {};
}

std::string_view ProxyError::code() const noexcept { return kCodes[pos(kind_)]; }

unsigned ProxyError::status() const noexcept { return kStatuses[pos(kind_)]; }

std::string_view ProxyError::name() const noexcept { return kNames[pos(kind_)]; }

const std::string& ProxyError::text() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty_text();
}

std::string ProxyError::display() const {
  std::string out(kPrefixes[pos(kind_)]);
  std::visit(
      [&](const auto& p) {
        // Decided at compile time for each alternative, as std::string has no display(). A new
        // payload type must offer both display() and debug().
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::string>) {
          out += p;
        } else {
          out += p.display();
        }
      },
      payload_);
  return out;
}

std::string ProxyError::debug() const {
  std::string inner = std::visit(
      [](const auto& p) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::string>) {
          return text::debug_quote(p);
        } else {
          return p.debug();
        }
      },
      payload_);
  // The wrapped debug text nests: a validation error "x" gives Config(Validation("x")).
  return fmt::format("{}({})", name(), inner);
}

// The wrapped error comes first, then its own causes. A Config error around a failed file read
// thus yields two entries: the ConfigError text and the IoError text. JSON and I/O errors yield
// one, and the text-carrying kinds yield none.
std::vector<std::string> ProxyError::causes() const {
  std::vector<std::string> out;
  if (const auto* c = config()) {
    out.push_back(c->display());
    for (auto& s : c->causes()) out.push_back(std::move(s));
  } else if (const auto* h = http()) {
    out.push_back(h->display());
    out.insert(out.end(), h->causes.begin(), h->causes.end());
  } else if (const auto* j = json()) {
    out.push_back(j->display());
  } else if (const auto* i = io()) {
    out.push_back(i->display());
  }
  return out;
}

std::string error_chain(const ProxyError& e) { return chain(e.display(), e.causes()); }

// HttpError stores its causes as a field, where the other two compute them.
std::string error_chain(const HttpError& e) { return chain(e.display(), e.causes); }

std::string error_chain(const ConfigError& e) { return chain(e.display(), e.causes()); }

ErrorAnswer to_answer(const ProxyError& e) {
  // Members in ascending key order: error{code, message}.
  std::string body = R"({"error":{"code":)";
  // The literals put no quotes around the two values; append_json_string is relied on to add them.
  text::append_json_string(body, e.code());
  body += R"(,"message":)";
  // The client gets the display text, which includes that of a wrapped error, but not the separate
  // list of causes.
  text::append_json_string(body, e.display());
  body += "}}";
  return ErrorAnswer{e.status(), std::move(body)};
}

}  // namespace quellmir::error
