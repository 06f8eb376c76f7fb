/*
 * Feeds YAML texts to `parse_yaml` and checks either the whole resulting `Config` or the error's
 * message and position. Accepted documents sit in one table, whose rows edit a default `Config`
 * into the expected one; refused documents sit in a second table with the exact text, line and
 * column. Two parameterised fixtures run one test per row. Separate tests cover what the tables
 * cannot express: syntax errors whose wording is left open, NaN, the default file read from the
 * source tree, and the secrets section. The tests share no mutable state, so their order does not
 * matter.
 */
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/case_name.hpp"

namespace quellmir::config {
namespace {

using namespace std::string_view_literals;

// ---- documents that are read -------------------------------------------------------

struct ReadCase {
  const char* name;
  // A view, not a copy: the rows point at string literals, which live for the whole program. A row
  // built from a temporary string would dangle by the time its test runs.
  std::string_view yaml;
  // Turns Config{} into the expected result.
  std::function<void(Config&)> expect;
};

// For documents that must read as plain `Config{}`: the edit does nothing, so the comparison is
// against the untouched defaults.
const auto kUnchanged = [](Config&) {};

std::vector<ReadCase> read_cases() {
  return {
      {"EmptyDocument", "", kUnchanged},
      {"OnlyComments", "# nothing here\n   # at all\n", kUnchanged},
      {"EmptyMapping", "{}", kUnchanged},
      {"ExplicitNullDocument", "--- ~\n", kUnchanged},
      {"DocumentMarkersOnly", "---\n...\n", kUnchanged},
      // Every key commented out: the section keeps its section defaults, lists included.
      {"NullSections", "routing:\n  # local-only-intents: []\ntool-execution: ~\n", kUnchanged},
      {"RoutingWithoutLists", "routing:\n  confidence-threshold: 0.5\n",
       [](Config& c) {
         // A routing section that is a mapping but leaves its lists out gets empty lists, not the
         // ones in `Config{}`. An absent or null section keeps the defaults, as the `NullSections`
         // row shows.
         c.routing.local_only_intents.clear();
         c.routing.remote_only_intents.clear();
         c.routing.confidence_threshold = 0.5f;
       }},
      {"RoutingEmptyMapping", "routing: {}\n",
       [](Config& c) {
         // `{}` counts as a given section although it holds no keys, so the lists are emptied here
         // too. A bare `routing:` is null and would leave them alone.
         c.routing.local_only_intents.clear();
         c.routing.remote_only_intents.clear();
       }},
      {"ToolExecutionOnlyEnabled", "tool-execution:\n  enabled: false\n",
       [](Config& c) {
         c.tool_execution.enabled = false;
         // Of this section's lists just the confirmation list is expected to become empty.
         // `allowed_commands` is not mentioned, so the comparison demands its default value.
         c.tool_execution.require_confirmation_for.clear();
       }},
      {"ServerBindAndUnknownKey", "server:\n  bind: 0.0.0.0:9000\n  colour: {a: [1, 2]}\n",
       [](Config& c) { c.server.bind = "0.0.0.0:9000"; }},
      // The access lists replace their defaults whole; an empty list allows nothing.
      {"ServerAccessAndLimits",
       "server:\n  allowed-hosts: [\"*\"]\n  cors-allowed-origins: []\n"
       "  max-answer-bytes: 1024\n  max-buffered-bytes: 4096\n  max-image-request-bytes: 4096\n"
       "  max-connections: 10\n"
       "  shutdown-drain-secs: 2\n  metrics: true\n",
       [](Config& c) {
         c.server.metrics = true;
         c.server.shutdown_drain_secs = 2;
         // Unlike the routing lists, the server lists survive when the section is given without
         // them: the `ServerBindAndUnknownKey` row sets `bind` and expects nothing else to change.
         c.server.allowed_hosts = {"*"};
         c.server.cors_allowed_origins = {};
         c.server.max_answer_bytes = 1024;
         c.server.max_buffered_bytes = 4096;
         c.server.max_image_request_bytes = 4096;
         c.server.max_connections = 10;
       }},
      {"UnknownKeysOfEveryType",
       "extra: {a: [1, {b: c}]}\nnumber: 5\nflag: true\nnothing: ~\nlist: [x]\n"
       "tagged: !custom {x: 1}\nextra: again\n? [complex, key]\n: value\n"
       "llm:\n  unknown: [1]\n  unknown: 2\n",
       kUnchanged},
      // Tabs inside values and CRLF line ends are ordinary YAML.
      {"CrLfAndTab", "server:\r\n  bind: \"a\tb\"\r\n", [](Config& c) { c.server.bind = "a\tb"; }},
      {"LogFileNull", "logging:\n  file: null\n", kUnchanged},
      {"LogFileTilde", "logging:\n  file: ~\n", kUnchanged},
      {"LogFileNoValue", "logging:\n  file:\n  level: debug\n",
       [](Config& c) { c.logging.level = "debug"; }},
      {"LogFileEmptyText", "logging:\n  file: \"\"\n", [](Config& c) { c.logging.file = ""; }},
      {"LogFileName", "logging:\n  file: logs/proxy.log\n",
       [](Config& c) { c.logging.file = "logs/proxy.log"; }},
      {"IntegerForms",
       "llm:\n  max-context: 0x10\n  top-k: 0o17\n  timeout-secs: 010\n"
       "text-compression:\n  max-diff-hunks: +7\n  max-lines-per-file: -0\n",
       [](Config& c) {
         // Hexadecimal 0x10 is 16, and 0o17 is 1 * 8 + 7 = 15. Further down, a plus sign and a
         // negative zero are accepted for unsigned fields, while -1 is refused in the second
         // table.
         c.llm.max_context = 16;
         c.llm.top_k = 15;
         c.llm.timeout_secs = 10;  // leading zeros are decimal, not octal
         c.text_compression.max_diff_hunks = 7;
         c.text_compression.max_lines_per_file = 0;
       }},
      {"IntegerLimits",
       "llm:\n  max-context: 18446744073709551615\n  top-k: 4294967295\n"
       "image-pipeline:\n  jpeg-quality: 255\n  max-dimension: 1\n",
       [](Config& c) {
         // The largest values of the 64-bit, 32-bit and 8-bit fields: 2^64 - 1, 2^32 - 1 and 255.
         // The refused table holds the value one higher for each width, so the two tables pin both
         // sides of the limit.
         c.llm.max_context = 18446744073709551615u;
         c.llm.top_k = 4294967295u;
         c.image_pipeline.jpeg_quality = 255;
         c.image_pipeline.max_dimension = 1;
       }},
      // Read here and refused only by validation.
      {"JpegQualityZero", "image-pipeline:\n  jpeg-quality: 0\n",
       [](Config& c) { c.image_pipeline.jpeg_quality = 0; }},
      {"FloatForms",
       "llm:\n  temperature: 1\n  top-p: .5\n  repeat-penalty: 2.5e-1\n"
       "cache:\n  similarity-threshold: -3.\n",
       [](Config& c) {
         // An integer is accepted where a float is expected, though the reverse is refused
         // (`FractionForInteger`). The values 1, 0.5, 0.25 and -3 are exact in binary, so
         // comparing with `==` is sound.
         c.llm.temperature = 1.0f;
         c.llm.top_p = 0.5f;
         c.llm.repeat_penalty = 0.25f;
         c.cache.similarity_threshold = -3.0f;
       }},
      // Narrowed from double: 2^24 + 1 has no f32 and rounds to 2^24.
      {"FloatNarrowing", "llm:\n  temperature: 16777217\n  top-p: 0.7\n",
       [](Config& c) {
         c.llm.temperature = 16777216.0f;
         c.llm.top_p = 0.7f;
       }},
      {"BoolSpellings",
       "server:\n  sanitize-tools: True\ntext-compression:\n  include-file-sizes: FALSE\n",
       [](Config& c) {
         c.server.sanitize_tools = true;
         c.text_compression.include_file_sizes = false;
       }},
      {"TextsThatLookLikeOtherTypes",
       "llm:\n  model: \"123\"\n  endpoint: !!str true\nlogging:\n  level: 'null'\n"
       "cache:\n  cache-dir: |\n    two\n    lines\n",
       [](Config& c) {
         // Quotes or the `!!str` tag force a text, so `"123"` stays text where a bare 8080 is
         // refused for `server.bind`. The `|` block keeps its inner line break and one final
         // newline.
         c.llm.model = "123";
         c.llm.endpoint = "true";
         c.logging.level = "null";
         c.cache.cache_dir = "two\nlines\n";
       }},
      {"PlainTextsWithSpacesAndColons", "server:\n  bind: 127.0.0.1:9\n  upstream-url: a b c\n",
       [](Config& c) {
         // A colon starts a mapping value in plain text just when a space or line end follows, so
         // the port stays part of the text without quotes.
         c.server.bind = "127.0.0.1:9";
         c.server.upstream_url = "a b c";
       }},
      {"Lists",
       "image-pipeline:\n  allowed-extensions: []\n  ignored-directories:\n    - a\n"
       "    - a\n    - \"7\"\n",
       [](Config& c) {
         c.image_pipeline.allowed_extensions.clear();
         // Order and duplicates are kept: nothing sorts the list or merges the two `a` entries.
         // The 7 needs its quotes, because a bare number in a list of strings is an error.
         c.image_pipeline.ignored_directories = {"a", "a", "7"};
       }},
      {"ReplaceWithText", "image-pipeline:\n  replace-with-text: true\n",
       [](Config& c) { c.image_pipeline.replace_with_text = true; }},
      {"AnchorsAndAliases",
       "defaults: &dirs [x, y]\nname: &n model-a\nllm:\n  model: *n\n"
       "image-pipeline:\n  ignored-directories: *dirs\n  allowed-extensions: [*n]\n",
       [](Config& c) {
         // The anchors are defined under `defaults` and `name`, which are unknown keys. Ignoring
         // such keys must therefore still leave their anchors usable. An alias works for a single
         // value, for a whole list and for one item inside a list.
         c.llm.model = "model-a";
         c.image_pipeline.ignored_directories = {"x", "y"};
         c.image_pipeline.allowed_extensions = {"model-a"};
       }},
      {"AliasedSection", "base: &s {bind: \"h:1\"}\nserver: *s\n",
       [](Config& c) { c.server.bind = "h:1"; }},
      {"FlowStyleDocument", R"({"server": {"bind": "x:1"}, "logging": {"file": "f"}})",
       [](Config& c) {
         c.server.bind = "x:1";
         c.logging.file = "f";
       }},
      {"QuotedKeys", "\"server\":\n  'bind': q:1\n", [](Config& c) { c.server.bind = "q:1"; }},
  };
}

// Holds no state of its own; the row comes in through `GetParam()`.
class ReadYaml : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadYaml, YieldsExpectedConfig) {
  const auto& c = GetParam();
  Config expected;
  // Edits a fresh `Config`, so one row's changes cannot reach another row.
  c.expect(expected);
  auto got = parse_yaml(c.yaml);
  // Stops the test on failure, since the next line dereferences the result. The streamed `error()`
  // is evaluated just when the assertion fails, so it is not called on a success.
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Compares the whole `Config`, which also catches a field that changed without being asked to.
  // NaN never equals itself, so a row with NaN could not pass here and has its own test.
  EXPECT_EQ(*got, expected);
}

// The last argument builds each test's name suffix. GoogleTest wants these unique within the suite
// and made of letters and digits, so a new row needs a fresh name in that form.
INSTANTIATE_TEST_SUITE_P(Documents, ReadYaml, testing::ValuesIn(read_cases()),
                         testing_support::CaseName());

// ---- documents that are refused ----------------------------------------------------

struct RefuseCase {
  const char* name;
  std::string_view yaml;
  // Compared in full, so rewording an error in the reader means changing the rows that expect it.
  std::string_view message;
  // Line and column count from 1, and the column counts characters, not bytes. In
  // `BellAfterMultiByteText` the opening quote is column 10, the two-byte letter column 11 and the
  // bell column 12; counting bytes would give 13. A tab counts as one column.
  std::size_t line;
  std::size_t column;
};

// Strictness applies to known keys. A repeated `bind` or an unsupported tag on it is an error,
// whereas the accepted table lets unknown keys repeat and carry a custom tag. Rows containing a
// NUL need the `sv` suffix, which takes the length from the literal; a plain `const char*` would
// end at the first NUL and the test would no longer see it.
std::vector<RefuseCase> refuse_cases() {
  // Positions point at the offending value, and for a quoted value at its opening quote: in
  // `TextForInteger` the key fills columns 3 to 14, then colon and space, so the quote is column
  // 17. A duplicate is reported at its second occurrence. `NullForText` has no value to point at
  // and gives the key's column, 3.
  return {
      {"DuplicateSection", "server:\n  bind: a\nllm: {}\nserver:\n  bind: b\n",
       "duplicate field `server`", 4, 1},
      {"DuplicateKeyInSection", "server:\n  bind: a\n  bind: b\n", "duplicate field `bind`", 3, 3},
      // A null first occurrence still counts as given.
      {"DuplicateAfterNullSection", "routing:\nrouting: {}\n", "duplicate field `routing`", 2, 1},
      {"NegativeUnsigned", "llm:\n  top-k: -1\n",
       "invalid value: integer `-1`, expected u32 for key `llm.top-k`", 2, 10},
      {"U32OutOfRange", "image-pipeline:\n  max-dimension: 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 for key `image-pipeline.max-dimension`",
       2, 18},
      {"U8OutOfRange", "image-pipeline:\n  jpeg-quality: 256\n",
       "invalid value: integer `256`, expected u8 for key `image-pipeline.jpeg-quality`", 2, 17},
      {"U64OutOfRange", "cache:\n  ttl-minutes: 18446744073709551616\n",
       "invalid value: integer `18446744073709551616`, expected u64 for key `cache.ttl-minutes`", 2,
       16},
      {"FractionForInteger", "llm:\n  top-k: 1.5\n",
       "invalid type: floating point `1.5`, expected u32 for key `llm.top-k`", 2, 10},
      {"TextForInteger", "llm:\n  timeout-secs: \"30\"\n",
       "invalid type: string `30`, expected u64 for key `llm.timeout-secs`", 2, 17},
      {"BoolForInteger", "llm:\n  max-context: true\n",
       "invalid type: boolean `true`, expected u64 for key `llm.max-context`", 2, 16},
      // Core schema: yes/no/on/off are texts.
      {"YesIsNotABool", "cache:\n  enabled: yes\n",
       "invalid type: string `yes`, expected a boolean for key `cache.enabled`", 2, 12},
      {"NumberForText", "server:\n  bind: 8080\n",
       "invalid type: integer `8080`, expected a string for key `server.bind`", 2, 9},
      {"NullForText", "server:\n  bind:\n",
       "invalid type: null, expected a string for key `server.bind`", 2, 3},
      {"TextForFloat", "routing:\n  confidence-threshold: high\n",
       "invalid type: string `high`, expected f32 for key `routing.confidence-threshold`", 2, 25},
      {"MappingForList", "routing:\n  local-only-intents: {SHELL: 1}\n",
       "invalid type: a mapping, expected a sequence of strings for key "
       "`routing.local-only-intents`",
       2, 23},
      {"TextForList", "tool-execution:\n  allowed-commands: ls\n",
       "invalid type: string `ls`, expected a sequence of strings for key "
       "`tool-execution.allowed-commands`",
       2, 21},
      {"NumberInList", "image-pipeline:\n  allowed-extensions: [\".png\", 5]\n",
       "invalid type: integer `5`, expected a string for key "
       "`image-pipeline.allowed-extensions[1]`",
       2, 32},
      {"NumberForLogFile", "logging:\n  file: 5\n",
       "invalid type: integer `5`, expected a string or null for key `logging.file`", 2, 9},
      {"SectionNotMapping", "server: 5\n",
       "invalid type: integer `5`, expected a mapping for section `server`", 1, 9},
      {"SectionIsList", "llm:\n  - a\n",
       "invalid type: a sequence, expected a mapping for section `llm`", 2, 3},
      {"RootIsList", "- server\n", "invalid type: a sequence, expected a mapping of sections", 1,
       1},
      {"RootIsText", "server\n", "invalid type: string `server`, expected a mapping of sections", 1,
       1},
      // A tagged node starts at its tag.
      {"UnknownTagOnKnownKey", "server:\n  bind: !host x\n",
       "unsupported tag `!host` for key `server.bind`", 2, 9},
      {"TagThatDoesNotFit", "llm:\n  top-k: !!int many\n",
       "invalid value `many` for tag `tag:yaml.org,2002:int` for key `llm.top-k`", 2, 10},
      // The error points at the alias, where the value is used.
      {"BadValueThroughAlias", "v: &v -3\nllm:\n  top-k: *v\n",
       "invalid value: integer `-3`, expected u32 for key `llm.top-k`", 3, 10},
      {"UnknownAnchor", "llm:\n  model: *nothing\n", "unknown anchor `nothing`", 2, 10},
      {"TwoDocuments", "server: {}\n---\nllm: {}\n", "expected a single YAML document, found more",
       2, 1},
      {"InvalidUtf8", "llm:\n  model: \"a\xff\"\n", "invalid UTF-8", 2, 12},
      // The parser would take a NUL for the end of the text: refused, never cut short.
      {"NulInAValue", "server:\n  bind: a\0b\n"sv, "control character U+0000 is not allowed in YAML",
       2, 10},
      {"NulBeforeTheRest", "llm: {}\n\0server: 5\n"sv,
       "control character U+0000 is not allowed in YAML", 2, 1},
      // Found by fuzzing: crashed the parser when it was torn down.
      {"NulAfterTabInComplexKey", "? i:\t\0"sv, "control character U+0000 is not allowed in YAML",
       1, 6},
      {"BellAfterMultiByteText", "llm:\n  model: \"\xc3\xa9\x07\"\n",
       "control character U+0007 is not allowed in YAML", 2, 12},
      {"Delete", "a: \x7f\n", "control character U+007F is not allowed in YAML", 1, 4},
  };
}

class RefuseYaml : public testing::TestWithParam<RefuseCase> {};

TEST_P(RefuseYaml, NamesTheProblemAndWhere) {
  const auto& c = GetParam();
  auto got = parse_yaml(c.yaml);
  // Must stop here if the document was accepted, because the checks below read the error.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, c.message);
  EXPECT_EQ(got.error().line, c.line);
  EXPECT_EQ(got.error().column, c.column);
}

INSTANTIATE_TEST_SUITE_P(Documents, RefuseYaml, testing::ValuesIn(refuse_cases()),
                         testing_support::CaseName());

// Broken syntax, as opposed to well-formed YAML with unsuitable content. The message is checked
// just for being present, so the parser's wording may change without breaking this test.
TEST(RefuseYamlSyntax, ReportsTheReadersErrorWithAPosition) {
  // In order: an unknown escape, a flow list left open, a mapping nested on one line, a quote left
  // open, and a complex key cut off by the end of the text.
  for (std::string_view yaml :
       {"llm:\n  model: \"a\\qb\"\n", "server: [a, b\n", "a: b: c\n", "server:\n  bind: 'open\n",
        // Found by fuzzing: an earlier YAML library crashed tearing down after this one.
        "? r:\t?"}) {
    auto got = parse_yaml(yaml);
    ASSERT_FALSE(got.has_value()) << yaml;
    EXPECT_FALSE(got.error().message.empty()) << yaml;
    // Lines count from 1, so a zero here would mean the error carries no position.
    EXPECT_GE(got.error().line, 1u) << yaml;
  }
  // The bad escape `\q` stands on the second line, which shows that the reported line follows the
  // text and is not a constant 1.
  auto escape = parse_yaml("llm:\n  model: \"a\\qb\"\n");
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error().line, 2u);
}

// ---- floats that do not compare equal ------------------------------------------------

TEST(ReadYamlFloats, NanAndInfinityAreAccepted) {
  // 1e39 is above the largest float, about 3.4e38, and 1e-50 is below the smallest one, about
  // 1.4e-45. Both are ordinary doubles, so they show what narrowing does rather than what parsing
  // does.
  auto got = parse_yaml(
      "routing:\n  confidence-threshold: .NaN\nllm:\n  temperature: -.inf\n  top-p: .Inf\n"
      "  repeat-penalty: 1e39\ncache:\n  similarity-threshold: 1e-50\n");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_TRUE(std::isnan(got->routing.confidence_threshold));
  EXPECT_EQ(got->llm.temperature, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(got->llm.top_p, std::numeric_limits<float>::infinity());
  // Finite as a double, beyond f32: narrowing gives infinity; tiny values give zero.
  EXPECT_EQ(got->llm.repeat_penalty, std::numeric_limits<float>::infinity());
  EXPECT_EQ(got->cache.similarity_threshold, 0.0f);
  // The rest is untouched by the float handling.
  EXPECT_EQ(got->routing.local_only_intents, std::vector<std::string>());
  // `llm` is given without `model`, and the text keeps its default. The routing list checked just
  // before is empty instead, because leaving a list out of a given routing section clears it.
  EXPECT_EQ(got->llm.model, LlmConfig{}.model);
}

// ---- the shipped default file --------------------------------------------------------

TEST(DefaultFile, ReadsAsTheDefaultsWithStreamsProcessed) {
  // The macro must expand to a string literal, since it is joined to the path at compile time.
  // Binary mode hands the parser the file's bytes without line-end translation.
  std::ifstream in(QUELLMIR_SOURCE_DIR "/config/default.yaml", std::ios::binary);
  ASSERT_TRUE(in) << "config/default.yaml missing";
  std::ostringstream text;
  text << in.rdbuf();
  auto got = parse_yaml(text.str());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // The example turns on what an assistant that streams needs, with a time budget for the
  // local model's verdict; the rest is the defaults.
  Config want;
  // These two differences are the full list: changing another value in the file, or a default in
  // the code, fails this test until both agree. The routing lists must be written out in the file
  // as well, because a routing section without them reads as empty lists.
  want.routing.process_streams = true;
  want.routing.classify_budget_ms = 800;
  EXPECT_EQ(*got, want);
  // Reading and validating are separate steps: a JPEG quality of 0 is read without complaint, for
  // instance. Parsing alone would not show that the default file is usable.
  EXPECT_TRUE(Config::validate(*got).has_value());
}

// ---- the secrets section ---------------------------------------------------------------

TEST(SecretsSection, ReadsRulesAndAllowList) {
  auto got = parse_yaml(
      "secrets:\n  action: block\n  restore-ttl-secs: 60\n  scan-bypass: false\n"
      "  extra-rules:\n    - id: acme\n      regex: 'acme_[0-9a-f]{24}'\n  allow: [\"demo-value\"]\n");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->secrets.action, "block");
  EXPECT_EQ(got->secrets.restore_ttl_secs, 60u);
  EXPECT_FALSE(got->secrets.scan_bypass);
  // `restore` is not in the document, so this checks that giving the section leaves its other
  // defaults in place.
  EXPECT_TRUE(got->secrets.restore);
  // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
  // braces. The pair is in the order id, then regex.
  EXPECT_EQ(got->secrets.extra_rules, (std::vector<SecretRule>{{"acme", "acme_[0-9a-f]{24}"}}));
  EXPECT_EQ(got->secrets.allow, std::vector<std::string>{"demo-value"});
}

// Unlike the JPEG quality, `action` is checked against its allowed words while reading. A rule
// without a regex is reported by its index, counted from 0, and the message names both required
// fields.
TEST(SecretsSection, RefusesWhatItCannotUse) {
  struct Bad {
    std::string_view yaml;
    std::string_view message;
  };
  for (const Bad& b : {
           Bad{"secrets:\n  action: mask\n",
               "invalid value: `mask`, expected redact, block, report or off for key `secrets.action`"},
           Bad{"secrets:\n  extra-rules:\n    - id: x\n",
               "secrets.extra-rules[0] needs a non-empty `id` and `regex`"},
           Bad{"secrets:\n  extra-rules: abc\n",
               "invalid type: string `abc`, expected a sequence of {id, regex} for key `secrets.extra-rules`"},
       }) {
    auto got = parse_yaml(b.yaml);
    ASSERT_FALSE(got.has_value()) << b.yaml;
    EXPECT_EQ(got.error().message, b.message) << b.yaml;
  }
}

}  // namespace
}  // namespace quellmir::config
