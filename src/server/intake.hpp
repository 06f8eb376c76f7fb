#pragma once
// Taking a chat-completion request in: the body checks that answer before anything is
// counted, and the two request headers the handler reads.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "inbound/server.hpp"
#include "types/chat.hpp"

namespace quellmir::server {

/// Request bodies from this size on are parsed and scanned on the blocking pool, not on
/// an event loop: a pasted screenshot is several MiB of base64, and reading and copying
/// it would keep a loop from its other connections for 10-20 ms.
inline constexpr std::size_t kOffLoopBodyBytes = 512u << 10;

/// Whether a content-type value declares JSON: `application/json` or
/// `application/<anything>+json`, compared ignoring ASCII case, parameters allowed.
bool is_json_content_type(std::string_view value);

/// The header value as text when it holds only visible ASCII (32 to 126) and tabs;
/// nullopt otherwise or when absent. An empty value is kept.
std::optional<std::string> visible_header_text(std::optional<std::string_view> value);

/// Whether the bypass header asks for the bypass: visible ASCII equal to "true",
/// ignoring ASCII case, with nothing around it.
bool bypass_requested(std::optional<std::string_view> value);

/// The plain-text 413 answer to a body over the limit.
http::Response body_too_large_refusal();

/// Reads the chat request out of the request body, or the plain-text refusal: 415 for
/// a missing or non-JSON content type, 413 for a body over the limit, 400 for text that
/// is not JSON, 422 for JSON that does not fit the request record. The body is parsed
/// in place when it has spare capacity.
std::expected<types::ChatCompletionRequest, http::Response> take_chat_request(const http::Request& req);

}  // namespace quellmir::server
