#include "log/log.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace quellmir::log {
namespace {

using namespace std::chrono_literals;

struct FilterCase {
  const char* name;
  const char* filter;
  Level level;
  const char* target;
  bool allowed;
};

class FilterTable : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, Allows) {
  const auto& c = GetParam();
  EXPECT_EQ(Filter::parse_or_info(c.filter).allows(c.level, c.target), c.allowed);
}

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
  const std::string colored = render_line(when, Level::Info, "quellmir", "m", true, 1u);
  EXPECT_NE(colored.find("\x1b["), std::string::npos);
  EXPECT_NE(colored.find("INFO"), std::string::npos);
  EXPECT_TRUE(colored.ends_with(" m"));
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

// The daily file is named after the UTC date and receives every line that passed.
TEST(FileOutput, WritesDatedFileAndCreatesDirectories) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quellmir-log-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string base = (dir / "sub" / "proxy.log").string();
  ASSERT_TRUE(install(Options{.filter = "info", .file = base, .color = false}).has_value());
  QLOG_INFO("quellmir", "first line");
  QLOG_DEBUG("quellmir", "filtered");
  QLOG_WARN("quellmir::server", "second line");
  shutdown();
  ASSERT_TRUE(install(Options{.filter = "off", .color = false}).has_value());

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
  EXPECT_NE(text.find(" INFO quellmir: first line\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN quellmir::server: second line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("filtered"), std::string::npos);
  EXPECT_EQ(text.find("ThreadId"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(FileOutput, UnopenableFileIsReported) {
  // A path below a regular file can never be created.
  const auto file = std::filesystem::temp_directory_path() /
                    ("quellmir-log-block-" + std::to_string(::getpid()));
  { std::ofstream(file) << "x"; }
  auto r = install(Options{.filter = "info", .file = (file / "proxy.log").string()});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("initializing rolling file appender failed: ")) << r.error();
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace quellmir::log
