/*
 * Checks which events a filter lets through, how an event becomes a text or JSON line, which
 * request id it carries and what reaches a capture or a file. The rendering tests pass a fixed
 * time, thread and id straight to the render functions, so whole lines can be compared. The other
 * tests log through the macros and read the result back. The file tests change the installed
 * logging, which is shared by the whole process: they install, log, shut down and only then read,
 * and those that got a file open install an "off" filter before they end.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/case_name.hpp"
#include "types/json.hpp"

namespace quellmir::log {
namespace {

using namespace std::chrono_literals;

// filter is the directive text as a user would write it; allowed tells whether an event of this
// level and target passes it.
struct FilterCase {
  const char* name;
  const char* filter;
  Level level;
  const char* target;
  bool allowed;
};

class FilterTable : public testing::TestWithParam<FilterCase> {};

// parse_or_info has no failure to check: text it cannot parse must act like "info", which the rows
// with "verbose" and "quellmir=loud" rely on.
TEST_P(FilterTable, Allows) {
  const auto& c = GetParam();
  EXPECT_EQ(Filter::parse_or_info(c.filter).allows(c.level, c.target), c.allowed);
}

// The most specific directive decides, even when it is the stricter one: with
// "quellmir=trace,quellmir::llm=error" an info event of quellmir::llm is hidden. A bare level
// covers targets that no directive names; without one they are hidden altogether, even at error
// level.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterTable,
    testing::ValuesIn(std::vector<FilterCase>{
        {"InfoPassesInfo", "info", Level::Info, "quellmir", true},
        {"InfoHidesDebug", "info", Level::Debug, "quellmir::server", false},
        {"UpperCaseLevel", "DEBUG", Level::Debug, "quellmir", true},
        {"WarnHidesInfo", "warn", Level::Info, "quellmir", false},
        {"WarnPassesError", "warn", Level::Error, "quellmir", true},
        {"TargetDirectiveCoversSubTarget", "warn,quellmir::intent=debug", Level::Debug,
         "quellmir::intent", true},
        {"TargetDirectiveLeavesOthers", "warn,quellmir::intent=debug", Level::Info,
         "quellmir::server", false},
        {"ParentTargetCoversChildren", "quellmir=debug", Level::Debug, "quellmir::pipeline", true},
        // "quellmir" must not match an unrelated target that merely shares the prefix.
        {"PrefixIsNotAModule", "error,quellmir=debug", Level::Debug, "quellmirx", false},
        {"MostSpecificWins", "quellmir=trace,quellmir::llm=error", Level::Info, "quellmir::llm",
         false},
        {"OnlyTargetDirectiveHidesRest", "quellmir=debug", Level::Error, "other", false},
        {"UnparsableFallsBackToInfo", "verbose", Level::Info, "quellmir", true},
        {"UnparsableHidesDebug", "verbose", Level::Debug, "quellmir", false},
        {"BadLevelInDirective", "quellmir=loud", Level::Debug, "quellmir", false},
        {"EmptyIsInfo", "", Level::Info, "quellmir", true},
        {"OffHidesErrors", "off", Level::Error, "quellmir", false},
    }),
    testing_support::CaseName());

// The level is right-aligned to five characters, which gives INFO and WARN a second space before
// them. The thread number is padded to two digits but not cut, so 2 becomes 02 and 123 stays. The
// fraction of a second always has six digits.
TEST(RenderLine, HasTheDocumentedLayout) {
  using namespace std::chrono;
  const sys_days day = year{2025} / March / 1;
  const auto when = system_clock::time_point(day) + 13h + 4min + 5s + 123456us;
  EXPECT_EQ(render_line(when, Level::Info, "quellmir", "Starting QUELLMIR v0.1.0", false, 2u),
            "2025-03-01T13:04:05.123456Z  INFO ThreadId(02) quellmir: Starting QUELLMIR v0.1.0");
  EXPECT_EQ(render_line(when, Level::Error, "quellmir::llm", "x", false, 123u),
            "2025-03-01T13:04:05.123456Z ERROR ThreadId(123) quellmir::llm: x");
  // The file form has no thread identifier.
  EXPECT_EQ(render_line(when, Level::Warn, "quellmir::pipeline", "m", false, std::nullopt),
            "2025-03-01T13:04:05.123456Z  WARN quellmir::pipeline: m");
  // The exact colour codes are left open. The line must still end in the plain message, so the
  // colour has to be reset before it.
  const std::string colored = render_line(when, Level::Info, "quellmir", "m", true, 1u);
  EXPECT_NE(colored.find("\x1b["), std::string::npos);
  EXPECT_NE(colored.find("INFO"), std::string::npos);
  EXPECT_TRUE(colored.ends_with(" m"));
}

// The id is printed as 16 hex digits with leading zeros: 0x1234abcd has eight digits and gets
// eight zeros in front. In the coloured form the message and the id stay free of escapes as well.
TEST(RenderLine, RequestIdComesLast) {
  using namespace std::chrono;
  const auto when = system_clock::time_point(sys_days(year{2025} / March / 1));
  EXPECT_EQ(render_line(when, Level::Info, "quellmir::server", "m", false, 2u, 0x1234abcdULL),
            "2025-03-01T00:00:00.000000Z  INFO ThreadId(02) quellmir::server: m request_id=000000001234abcd");
  EXPECT_TRUE(render_line(when, Level::Info, "quellmir", "m", true, 1u, 0xfULL)
                  .ends_with(" m request_id=000000000000000f"));
}

// Messages as a JSON reader gets them back from one line.
struct JsonLineCase {
  const char* name;
  std::string message;
  // Equal to message when that is valid UTF-8; otherwise each stray byte has turned into visible
  // text.
  std::string decoded;
};

class JsonLine : public testing::TestWithParam<JsonLineCase> {};

// The raw line may hold neither a newline nor an escape character, yet the parsed message must
// still contain them, so they have to be written as JSON escapes and not dropped. A raw newline
// would split one event into two lines.
TEST_P(JsonLine, IsOneValidObjectPerLine) {
  using namespace std::chrono;
  const auto& c = GetParam();
  const auto when = system_clock::time_point(sys_days(year{2025} / March / 1)) + 13h + 4min + 5s + 123456us;
  // An id of 0 stands for no request, and the key must then be missing rather than zero. The other
  // id has its top bit set, so it would not survive being handled as a signed number.
  for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{0xfedcba9876543210ULL}}) {
    const std::string line = render_json_line(when, Level::Warn, "quellmir::server", c.message, 7u, id);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    const auto parsed = types::parse_json(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    const auto str = [&](std::string_view key) {
      const auto* v = parsed->find(key);
      return v != nullptr && v->as_string() ? *v->as_string() : std::string("<none>");
    };
    EXPECT_EQ(str("timestamp"), "2025-03-01T13:04:05.123456Z");
    EXPECT_EQ(str("level"), "WARN");
    EXPECT_EQ(str("target"), "quellmir::server");
    EXPECT_EQ(str("message"), c.decoded);
    ASSERT_NE(parsed->find("thread"), nullptr);
    // The thread is a JSON number here, without the zero padding of the text layout.
    EXPECT_EQ(parsed->find("thread")->number(), 7);
    EXPECT_EQ(str("request_id"), id == 0 ? "<none>" : "fedcba9876543210");
  }
}

// The invalid literal is written in two pieces because "\xffb" would be read as one longer hex
// escape. Its last byte, C3, begins a two-byte character that never comes. ED A0 80 would encode
// the surrogate U+D800, and C0 AF is a two-byte form of "/"; UTF-8 forbids both, so each of their
// bytes is spelled out.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonLine,
    testing::Values(JsonLineCase{"Plain", "Starting QUELLMIR v0.1.0", "Starting QUELLMIR v0.1.0"},
                    JsonLineCase{"QuotesAndBackslashes", R"(say "a\b")", R"(say "a\b")"},
                    JsonLineCase{"ControlCharacters", "a\nb\r\t\x1b[2J\x7f", "a\nb\r\t\x1b[2J\x7f"},
                    JsonLineCase{"MultiByteKept", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
                                 "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
                    // C1 controls are escaped, their value kept.
                    JsonLineCase{"C1Control", "x\xc2\x9by", "x\xc2\x9by"},
                    // Bytes outside UTF-8 become the text \xNN.
                    JsonLineCase{"InvalidUtf8", "a\xff" "b\xc3", "a\\xffb\\xc3"},
                    JsonLineCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                    JsonLineCase{"Overlong", "\xc0\xaf", "\\xc0\\xaf"}),
    testing_support::CaseName());

// Leaving a scope brings back the id that was set before it, not 0, so the event after the inner
// scope carries 11 again. That gives 0, 11, 22, 11.
TEST(RequestId, ScopeSetsAndRestoresTheThreadsId) {
  EXPECT_EQ(current_request_id(), 0u);
  Capture cap("info");
  QLOG_INFO("quellmir::server", "outside");
  {
    // The scope needs a name: an unnamed temporary would be destroyed at the end of its own
    // statement, before the event is logged.
    const RequestScope outer(11);
    QLOG_INFO("quellmir::server", "outer");
    {
      const RequestScope inner(22);
      QLOG_INFO("quellmir::server", "inner");
    }
    QLOG_INFO("quellmir::server", "outer again");
  }
  EXPECT_EQ(current_request_id(), 0u);
  std::vector<std::uint64_t> ids;
  for (const auto& r : cap.records()) ids.push_back(r.request_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 11, 22, 11}));
}

// 0 is the mark for no request, so a fresh id may not be 0. The set drops repeats, and a single
// duplicate among the 1000 would make it smaller.
TEST(RequestId, FreshIdsAreNonZeroAndDistinct) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(new_request_id());
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen.count(0), 0u);
  // Kept in a variable because the view in the next line points into it.
  const auto text = request_id_text(0x0123456789abcdefULL);
  EXPECT_EQ(std::string_view(text.data(), text.size()), "0123456789abcdef");
}

TEST(Capture, RecordsOnlyWhatPassesTheFilter) {
  Capture cap("quellmir::intent=debug");
  QLOG_DEBUG("quellmir::intent", "Routing: {} -> {}", "SHELL", "LOCAL_ONLY");
  QLOG_INFO("quellmir::server", "hidden");
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Debug);
  EXPECT_EQ(records[0].target, "quellmir::intent");
  EXPECT_EQ(records[0].message, "Routing: SHELL -> LOCAL_ONLY");
}

// The macro has to test the filter before it evaluates its arguments. Callers may therefore pass
// costly expressions to a disabled event, but must not rely on their side effects.
TEST(Capture, DisabledEventsAreNotFormatted) {
  Capture cap("error");
  int formatted = 0;
  auto count = [&] {
    ++formatted;
    return 1;
  };
  QLOG_DEBUG("quellmir", "{}", count());
  EXPECT_EQ(formatted, 0);
  QLOG_ERROR("quellmir", "{}", count());
  EXPECT_EQ(formatted, 1);
}

// Messages are formatted into one buffer per thread: a message longer than the buffer's
// first size, and an argument that itself logs while the call's arguments are evaluated,
// still give each event its own whole text.
TEST(Capture, EachMessageIsWholeWhateverItsLengthOrNesting) {
  // "inner 1" is expected ahead of the message that contains its caller, since the argument is
  // evaluated, and logs, before the outer event is complete. The short "plain" at the end would
  // show leftovers of the longer texts. 1.26 is rounded to 1.3, and "ab" is padded to five
  // characters.
  Capture cap("info");
  const std::string long_text(3000, 'x');
  auto logs_too = [] {
    QLOG_INFO("quellmir", "inner {}", 1);
    return std::string("outer argument");
  };
  QLOG_INFO("quellmir", "{} {:.1f} [{:>5}]", long_text, 1.26f, "ab");
  QLOG_INFO("quellmir", "first: {}", logs_too());
  QLOG_INFO("quellmir", "plain");
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{long_text + " 1.3 [   ab]", "inner 1",
                                                      "first: outer argument", "plain"}));
}

// The daily file is named after the UTC date and receives every line that passed.
TEST(FileOutput, WritesDatedFileAndCreatesDirectories) {
  // The process id keeps runs that overlap in separate directories, and remove_all clears what an
  // earlier run with the same id left behind.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quellmir-log-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string base = (dir / "sub" / "proxy.log").string();
  // Neither the directory nor its "sub" child exists at this point, so install has to create both.
  ASSERT_TRUE(install(Options{.filter = "info", .file = base, .color = false}).has_value());
  QLOG_INFO("quellmir", "first line");
  QLOG_DEBUG("quellmir", "filtered");
  QLOG_WARN("quellmir::server", "second line");
  // Comes before the file is read, because the test needs both lines written out by then. The
  // "off" install that follows keeps later events of this process out of the directory about to be
  // removed.
  shutdown();
  ASSERT_TRUE(install(Options{.filter = "off", .color = false}).has_value());

  // Flooring the system clock to days gives the UTC date. With its zero padding the expected name
  // looks like proxy.log.2025-03-01.
  const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{now};
  const std::string date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                       static_cast<unsigned>(ymd.month()),
                                       static_cast<unsigned>(ymd.day()));
  std::ifstream in(base + "." + date);
  ASSERT_TRUE(in.good()) << base << "." << date;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // Level and target stand side by side, as the file form leaves out the thread. The newline in
  // the pattern makes sure that the message ends there.
  EXPECT_NE(text.find(" INFO quellmir: first line\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN quellmir::server: second line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("filtered"), std::string::npos);
  EXPECT_EQ(text.find("ThreadId"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Installed with `json`, both outputs write objects; the id goes only where it is asked for.
TEST(FileOutput, JsonLinesCarryTheRequestIdWhenAsked) {
  // Each pass wipes the directory first, so the two lines counted below belong to this pass alone.
  for (const bool with_ids : {true, false}) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quellmir-json-log-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string base = (dir / "json.log").string();
    // Colour is requested on purpose: the JSON format has to ignore it, which the search for an
    // escape character checks later.
    ASSERT_TRUE(install(Options{.filter = "info",
                                .format = Format::Json,
                                .include_request_id = with_ids,
                                .file = base,
                                .color = true})
                    .has_value());
    QLOG_INFO("quellmir", "outside");
    {
      // Only the event logged inside this scope can carry an id. The one before it must lack the
      // key even when ids are switched on.
      const RequestScope scope(0xabcULL);
      QLOG_WARN("quellmir::server", "inside \x1b[2J");
    }
    shutdown();
    ASSERT_TRUE(install(Options{.filter = "off", .color = false}).has_value());

    std::string text;
    // Reads whatever files the directory holds, so the test does not have to work out the date in
    // the name.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(entry.path());
      std::stringstream ss;
      ss << in.rdbuf();
      text += ss.str();
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour and no raw escape";
    std::vector<types::JsonValue> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto v = types::parse_json(line);
      ASSERT_TRUE(v.has_value()) << line;
      lines.push_back(std::move(*v));
    }
    // Stops before lines[0] and lines[1] are used if the count is wrong.
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(*lines[0].find("message")->as_string(), "outside");
    EXPECT_EQ(lines[0].find("request_id"), nullptr);
    EXPECT_NE(lines[0].find("thread"), nullptr);
    EXPECT_EQ(*lines[1].find("level")->as_string(), "WARN");
    // The escape character is back after parsing although the file holds none, so it was escaped
    // and not removed.
    EXPECT_EQ(*lines[1].find("message")->as_string(), "inside \x1b[2J");
    if (with_ids) {
      ASSERT_NE(lines[1].find("request_id"), nullptr);
      EXPECT_EQ(*lines[1].find("request_id")->as_string(), "0000000000000abc");
    } else {
      EXPECT_EQ(lines[1].find("request_id"), nullptr);
    }
  }
}

TEST(FileOutput, UnopenableFileIsReported) {
  // A path below a regular file can never be created.
  const auto file = std::filesystem::temp_directory_path() /
                    ("quellmir-log-block-" + std::to_string(::getpid()));
  { std::ofstream(file) << "x"; }
  // The failure has to come back as an error value, not as an exception or a silent start without
  // a file. Only the prefix is compared, as the rest depends on the operating system.
  auto r = install(Options{.filter = "info", .file = (file / "proxy.log").string()});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("initializing rolling file appender failed: ")) << r.error();
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace quellmir::log
