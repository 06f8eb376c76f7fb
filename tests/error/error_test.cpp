/*
 * Pins the outward form of the error types: HTTP status, code, display text, JSON answer body,
 * debug text and cause chain. A table covers one `ProxyError` per variant, and the remaining tests
 * build errors directly and compare complete strings. The expected texts nest: a wrapped error's
 * own text follows the prefix of the error around it, so rewording an inner error changes the
 * outer results too.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace quellmir::error {
namespace {

struct StatusCase {
  // Serves twice: as the test's name and as the text expected from `name()`. Renaming a row
  // therefore breaks its check.
  const char* name;
  // Rows may give a `ConfigError`, `HttpError`, `JsonError` or `IoError` directly; it converts to
  // `ProxyError` here.
  ProxyError error;
  unsigned status;
  std::string_view code;
  std::string display;
};

std::vector<StatusCase> status_cases() {
  return {
      {"Config", ConfigError::validation("server.bind must not be empty"), 500, "CONFIG_ERROR",
       "Configuration error: Invalid configuration: server.bind must not be empty"},
      {"Http", HttpError{.message = "error sending request"}, 502, "HTTP_ERROR",
       "HTTP request error: error sending request"},
      {"Json", JsonError{.message = "expected value", .line = 1, .column = 1}, 400, "JSON_ERROR",
       "JSON error: expected value at line 1 column 1"},
      {"Llm", ProxyError::llm("x"), 502, "LLM_ERROR", "LLM inference error: x"},
      {"Intent", ProxyError::intent("x"), 500, "INTENT_ERROR", "Intent classification error: x"},
      {"Image", ProxyError::image("x"), 422, "IMAGE_ERROR", "Image processing error: x"},
      {"Io", IoError::other("Server error: boom"), 500, "IO_ERROR", "IO error: Server error: boom"},
      {"Timeout", ProxyError::timeout("x"), 504, "TIMEOUT_ERROR", "Timeout error: x"},
      {"InvalidRequest", ProxyError::invalid_request("x"), 400, "INVALID_REQUEST",
       "Invalid request: x"},
      {"Upstream", ProxyError::upstream("x"), 502, "UPSTREAM_ERROR", "Upstream error: x"},
      {"Routing", ProxyError::routing(""), 500, "ROUTING_ERROR", "Routing error: "},
      {"ToolExecution", ProxyError::tool_execution("x"), 500, "TOOL_EXECUTION_ERROR",
       "Tool execution error: x"},
  };
}

class ProxyErrorStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ProxyErrorStatus, CodeStatusAndDisplay) {
  const auto& c = GetParam();
  EXPECT_EQ(c.error.status(), c.status);
  EXPECT_EQ(c.error.code(), c.code);
  EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(c.error.name(), c.name);
}

INSTANTIATE_TEST_SUITE_P(AllVariants, ProxyErrorStatus, testing::ValuesIn(status_cases()),
                         quellmir::testing_support::CaseName());

TEST(ProxyErrorAnswer, BodyIsCompactSortedAndEscaped) {
  auto a = to_answer(ProxyError::upstream("abc"));
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(a.body, R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: abc"}})");

  a = to_answer(ProxyError::upstream("say \"hi\"\\\nnext \u2192 \x01"));
  EXPECT_EQ(a.body,
            "{\"error\":{\"code\":\"UPSTREAM_ERROR\",\"message\":\"Upstream error: say "
            "\\\"hi\\\"\\\\\\nnext \u2192 \\u0001\"}}");

  // An empty message keeps the prefix with its trailing space.
  a = to_answer(ProxyError::routing(""));
  EXPECT_EQ(a.body, R"({"error":{"code":"ROUTING_ERROR","message":"Routing error: "}})");
}

TEST(ProxyErrorDebug, NamesVariantAndQuotesText) {
  EXPECT_EQ(ProxyError::upstream("abc").debug(), R"(Upstream("abc"))");
  // Wrapping shows as nested names, `Config(Validation(...))`, with just the innermost text
  // quoted.
  EXPECT_EQ(ProxyError(ConfigError::validation("Invalid bind address: invalid socket address syntax")).debug(),
            R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  EXPECT_EQ(ConfigError::not_found(R"(C:\cfg\q.yaml. Create one from config/default.yaml)").debug(),
            R"(NotFound("C:\\cfg\\q.yaml. Create one from config/default.yaml"))");
  // In the expected raw string `\t` is two characters, a backslash and a t: the tab must come out
  // escaped.
  EXPECT_EQ(ConfigError::validation("tab\there \"q\"").debug(), R"(Validation("tab\there \"q\""))");
}

TEST(ErrorChain, ListsCausesAfterArrows) {
  HttpError http{.message = "error sending request for url (http://127.0.0.1:9/x)",
                 .causes = {"client error (Connect)", "Connection refused"},
                 .is_connect = true};
  EXPECT_EQ(error_chain(http),
            "error sending request for url (http://127.0.0.1:9/x) \u2192 client error (Connect) "
            "\u2192 Connection refused");
  // The message appears twice on purpose: first inside the display text of the `ProxyError`, then
  // as the wrapped `HttpError`, which is its first cause. The causes of the `HttpError` follow.
  EXPECT_EQ(error_chain(ProxyError(http)),
            "HTTP request error: error sending request for url (http://127.0.0.1:9/x) \u2192 "
            "error sending request for url (http://127.0.0.1:9/x) \u2192 client error (Connect) "
            "\u2192 Connection refused");
  EXPECT_EQ(error_chain(ProxyError::upstream("x")), "Upstream error: x");
  // The expected text relies on `EACCES` being 13 and on the system's wording for it, as on Linux.
  const auto read = ConfigError::file_read(IoError::from_errno(EACCES));
  EXPECT_EQ(error_chain(read),
            "Failed to read configuration file: Permission denied (os error 13) \u2192 "
            "Permission denied (os error 13)");
}

}  // namespace
}  // namespace quellmir::error
