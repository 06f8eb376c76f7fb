// The program run as a child process: command line, configuration failures, the start-up
// log lines and the log file. Configurations that start successfully bind 127.0.0.1:0,
// so the tests stay valid once start-up goes on to serve: they wait for the expected
// output and then end the child.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace quellmir {
namespace {

using namespace std::chrono_literals;
using testing_support::ExitStatus;
using testing_support::SpawnOptions;
using testing_support::Subprocess;
using testing_support::TempDir;

// Generous: sanitizer builds start slowly on a busy machine.
constexpr auto kBound = 30s;

// Port 0 lets the kernel choose, so tests running side by side do not compete for one port.
constexpr std::string_view kMinimalConfig = "server:\n  bind: \"127.0.0.1:0\"\n";

// A working directory with an empty home and no per-user configuration.
class Startup : public testing::Test {
 protected:
  // HOME points here; the folder has to stay empty so that no per-user file is found by discovery.
  Startup() { dir_.mkdir("home"); }

  // The base environment; tests that need another one copy it and add or erase entries. NO_COLOR
  // is set because the layout checks compare whole lines, which escape codes would break.
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir_.path() / "home").string()}, {"NO_COLOR", "1"}};
  }

  std::unique_ptr<Subprocess> start(std::vector<std::string> args) const {
    return start(std::move(args), env());
  }
  // The child's working directory is dir_, so relative paths in the arguments, in the config and
  // in the discovery of a default file all resolve inside it.
  std::unique_ptr<Subprocess> start(std::vector<std::string> args,
                                    std::map<std::string, std::string> environment) const {
    return std::make_unique<Subprocess>(
        QUELLMIR_BINARY,
        SpawnOptions{.args = std::move(args), .env = std::move(environment), .cwd = dir_.path()});
  }

  // Runs to the end; fails the test when the child does not end within the bound.
  ExitStatus run(const std::vector<std::string>& args, Subprocess** keep = nullptr) {
    // The fixture keeps the child, so the pointer handed out through `keep` stays valid until the
    // next run() or the end of the test.
    last_ = start(args);
    auto status = last_->wait(kBound);
    if (!status) {
      // A non-fatal failure, since a fatal assertion cannot be used in a function that returns a
      // value. `keep` is left untouched here, which is why callers start with a null pointer and
      // assert that it was set before they read any output.
      ADD_FAILURE() << "still running: " << last_->out();
      return {};
    }
    if (keep != nullptr) *keep = last_.get();
    return *status;
  }

  // The line of `text` that contains `needle`, without its line feed.
  static std::string line_with(const std::string& text, std::string_view needle) {
    // Only the first match is returned, and an empty string when there is none, which then fails
    // the layout check of the caller.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) return line;
    }
    return {};
  }

  // Whether `line` is an INFO line in the plain layout: UTC timestamp with six fraction
  // digits, the level right-aligned to five, the thread (console only), then `rest`.
  static bool is_info_line(std::string_view line, bool with_thread, std::string_view rest) {
    // A pattern of 27 characters: a 9 accepts any digit, every other character must match itself.
    // Only the shape is checked, not the ranges, so an hour of 99 would pass.
    constexpr std::string_view stamp = "9999-99-99T99:99:99.999999Z";
    // Must come first, as the loop indexes the line up to the pattern's length.
    if (line.size() < stamp.size()) return false;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (stamp[i] == '9' ? !digit : line[i] != stamp[i]) return false;
    }
    line.remove_prefix(stamp.size());
    // One space separates the timestamp and one pads INFO to five characters; with the trailing
    // space that makes the 7 characters removed below.
    if (!line.starts_with("  INFO ")) return false;
    line.remove_prefix(7);
    if (with_thread) {
      if (!line.starts_with("ThreadId(")) return false;
      line.remove_prefix(9);
      std::size_t digits = 0;
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
      // At least two digits are required: "ThreadId(01) " passes, "ThreadId(1) " does not. For
      // "01) " the count is 2, so the next line removes 4 characters.
      if (digits < 2 || line.substr(digits, 2) != ") ") return false;
      line.remove_prefix(digits + 2);
    }
    // The whole remainder has to be equal, so extra text at the end of the line fails too.
    return line == rest;
  }

  TempDir dir_;
  // Declared after dir_ and so destroyed before it: the child's object goes first, then the
  // directory it ran in.
  std::unique_ptr<Subprocess> last_;
};

TEST_F(Startup, VersionNeedsNoConfiguration) {
  Subprocess* p = nullptr;
  // The directory holds no configuration, which would otherwise end with status 1, so a status of
  // 0 shows that the option is answered before any file is looked up.
  const auto status = run({"-V"}, &p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(p->out(), "quellmir 0.1.0\n");
  EXPECT_EQ(p->err(), "");
}

TEST_F(Startup, HelpShowsDescriptionAndOptions) {
  Subprocess* p = nullptr;
  const auto status = run({"--help"}, &p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(status.code, 0);
  const std::string out = p->out();
  EXPECT_NE(out.find("Local LLM preprocessor - guards the boundary between workspace and remote "
                     "inference APIs"),
            std::string::npos)
      << out;
  // Each piece is searched on its own, so the column widths and line breaks of the help text are
  // free to change.
  for (const char* piece : {"-c,--config", "CONFIG", "Configuration file path", "-l,--log-level",
                            "LOG_LEVEL", "Log level (trace, debug, info, warn, error)", "-V"}) {
    EXPECT_NE(out.find(piece), std::string::npos) << piece;
  }
}

struct UsageCase {
  const char* name;
  // The complete argument list, without the program name.
  std::vector<std::string> args;
};

class StartupUsage : public Startup, public testing::WithParamInterface<UsageCase> {};

TEST_P(StartupUsage, EndsWithStatusTwoAndAMessage) {
  // A configuration that would start, so only the command line can fail.
  dir_.write("quellmir.yaml", kMinimalConfig);
  Subprocess* p = nullptr;
  const auto status = run(GetParam().args, &p);
  ASSERT_NE(p, nullptr);
  // Status 2 marks a wrong command line; the configuration failures below end with 1.
  EXPECT_EQ(status.code, 2);
  EXPECT_NE(p->err(), "");
  EXPECT_EQ(p->out().find("Starting QUELLMIR"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, StartupUsage,
                         testing::ValuesIn(std::vector<UsageCase>{
                             {"UnknownOption", {"--bogus"}},
                             {"MissingValue", {"-c"}},
                             {"MissingLogLevelValue", {"--log-level"}},
                             {"ConfigTwice", {"-c", "a.yaml", "-c", "b.yaml"}},
                             {"Positional", {"extra"}},
                         }),
                         testing_support::CaseName());

TEST_F(Startup, NoConfigurationAnywhere) {
  Subprocess* p = nullptr;
  // With no arguments, an empty directory and an empty home, discovery has nothing to find. The
  // message then names the default path, quellmir.yaml.
  const auto status = run({}, &p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(p->err(),
            "Error: NotFound(\"Configuration file not found: quellmir.yaml. Create one from "
            "config/default.yaml\")\n");
  EXPECT_EQ(p->out(), "");
}

TEST_F(Startup, WindowsPathIsEscapedInTheFailureLine) {
  Subprocess* p = nullptr;
  // The argument is C:\cfg\q.yaml once the C++ escapes are resolved. The failure line prints the
  // path as a quoted, escaped string, so each backslash is expected twice there.
  const auto status = run({"-c", "C:\\cfg\\q.yaml"}, &p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(p->err(),
            "Error: NotFound(\"Configuration file not found: C:\\\\cfg\\\\q.yaml. Create one from "
            "config/default.yaml\")\n");
}

TEST_F(Startup, DirectoryAsConfigurationFailsToRead) {
  dir_.mkdir("conf.d");
  dir_.write("config/default.yaml", kMinimalConfig);  // not used: the directory exists
  Subprocess* p = nullptr;
  const auto status = run({"-c", "conf.d"}, &p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(status.code, 1);
  // rfind with position 0 tests for a prefix; the text after it is left open.
  EXPECT_EQ(p->err().rfind("Error: FileRead(", 0), 0u) << p->err();
  EXPECT_EQ(p->out(), "");
}

// One run of --check-config: the file to write, the arguments, and the exact status and output
// expected.
struct CheckCase {
  const char* name;
  std::vector<std::string> args;
  std::string_view file;  // written as the file named below
  std::string_view file_name;
  int code;
  std::string_view out;  // after the absolute path of the working directory; "" for none
  std::string_view err;
};

class StartupCheckConfig : public Startup, public testing::WithParamInterface<CheckCase> {};

// --check-config validates as start-up does and ends. "PORT" in the file becomes the port
// of a listener the test holds, so a configuration that tried to bind would fail.
TEST_P(StartupCheckConfig, ValidatesAndBindsNothing) {
  const CheckCase& c = GetParam();
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening, not just bound, for the whole run of the child, so the port is really in use when
  // the child reads the file.
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string file(c.file);
  // The port is known only now, so it cannot stand in the case table. Files without the marker are
  // written unchanged.
  if (const auto at = file.find("PORT"); at != std::string::npos) {
    file.replace(at, 4, std::to_string(ntohs(addr.sin_port)));
  }
  dir_.write(std::string(c.file_name), file);
  Subprocess* p = nullptr;
  const auto status = run(c.args, &p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(status.code, c.code);
  // The program prints the path with links resolved, so a temporary directory reached through a
  // symbolic link has to be resolved before the comparison.
  const std::string base = std::filesystem::canonical(dir_.path()).string();
  // An empty expectation means no output at all, so the directory is not put in front. For "Valid"
  // the result is the directory followed by "/q.yaml", then the line "configuration ok".
  EXPECT_EQ(p->out(), c.out.empty() ? std::string() : base + std::string(c.out));
  EXPECT_EQ(p->err(), c.err);
  ::close(holder);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StartupCheckConfig,
    testing::ValuesIn(std::vector<CheckCase>{
        {"Valid", {"--check-config", "-c", "q.yaml"}, "server:\n  bind: \"127.0.0.1:PORT\"\n", "q.yaml", 0,
         "/q.yaml\nconfiguration ok\n", ""},
        {"FoundByDiscovery", {"--check-config"}, "server:\n  bind: \"127.0.0.1:PORT\"\n", "config/default.yaml", 0,
         "/config/default.yaml\nconfiguration ok\n", ""},
        {"InvalidValue", {"--check-config", "-c", "q.yaml"}, "routing:\n  confidence-threshold: 2.0\n", "q.yaml", 1,
         "", "Error: Validation(\"routing.confidence_threshold must be between 0.0 and 1.0\")\n"},
        // Refused where the server is built, not by the file's own rules.
        {"InvalidBind", {"--check-config", "-c", "q.yaml"}, "server:\n  bind: \"localhost:80\"\n", "q.yaml", 1,
         "", "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n"},
    }),
    testing_support::CaseName());

struct BadConfigCase {
  const char* name;
  std::string_view yaml;
  // Compared with the whole of stderr, so a second line would fail the case.
  std::string_view err;
};

class StartupBadConfig : public Startup, public testing::WithParamInterface<BadConfigCase> {};

TEST_P(StartupBadConfig, PrintsOneErrorLine) {
  dir_.write("q.yaml", GetParam().yaml);
  Subprocess* p = nullptr;
  const auto status = run({"-c", "q.yaml"}, &p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(p->err(), GetParam().err);
  // An empty stdout shows that the file was refused before the first start-up log line was
  // written.
  EXPECT_EQ(p->out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, StartupBadConfig,
    testing::ValuesIn(std::vector<BadConfigCase>{
        {"EmptyBind", "server:\n  bind: \"\"\n",
         "Error: Validation(\"server.bind must not be empty\")\n"},
        {"QualityZero", "server:\n  bind: \"127.0.0.1:0\"\nimage-pipeline:\n  jpeg-quality: 0\n",
         "Error: Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")\n"},
        {"NegativeTopK", "llm:\n  top-k: -1\n",
         "Error: Parse(Error(\"invalid value: integer `-1`, expected u32 for key `llm.top-k`\", "
         "line: 2, column: 10))\n"},
        {"NotUtf8", "server:\n  bind: \"\xff\"\n",
         "Error: FileRead(Custom { kind: Other, error: \"stream did not contain valid UTF-8\" "
         "})\n"},
    }),
    testing_support::CaseName());

// ---- successful start-up -----------------------------------------------------------------

// Today start-up ends after its log lines; later it serves until ended from outside.
// Either way these tests wait for the lines and then end the child themselves.
class StartupRuns : public Startup {
 protected:
  // The shipped default file, made to bind an ephemeral port.
  static std::string shipped_defaults_on_port_zero() {
    // Read from the source tree, so the test covers the file as shipped and not a copy of it.
    std::ifstream in(QUELLMIR_SOURCE_DIR "/config/default.yaml", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    const std::string from = "bind: \"127.0.0.1:8080\"";
    const auto at = s.find(from);
    // Also reached when the file could not be opened, since the text is then empty. The caller
    // asserts that the result is not empty, so a changed default address is reported instead of a
    // fixed port being bound.
    if (at == std::string::npos) return {};
    s.replace(at, from.size(), "bind: \"127.0.0.1:0\"");
    return s;
  }

  // Returns the child still running, also when the needle never came: the failure is recorded, but
  // the test goes on to its own checks. Whatever the child writes before the needle can be checked
  // as soon as this returns.
  std::unique_ptr<Subprocess> start_and_wait(std::vector<std::string> args,
                                             std::map<std::string, std::string> environment,
                                             std::string_view needle) {
    auto p = start(std::move(args), std::move(environment));
    EXPECT_TRUE(p->wait_for_out(needle, kBound))
        << "waited for: " << needle << "\nout: " << p->out() << "\nerr: " << p->err();
    return p;
  }
};

TEST_F(StartupRuns, DefaultFileInWorkingDirectory) {
  const std::string config = shipped_defaults_on_port_zero();
  ASSERT_FALSE(config.empty()) << "config/default.yaml no longer binds 127.0.0.1:8080";
  dir_.write("config/default.yaml", config);
  // This is the last of the three lines checked below, so waiting for it means the two before it
  // are there as well.
  auto p = start_and_wait({}, env(), "Using default configuration from: config/default.yaml");
  p->kill();
  const std::string out = p->out();

  std::istringstream lines(out);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  // Fatal, because the checks below index the first three lines.
  ASSERT_GE(all.size(), 3u) << out;
  EXPECT_TRUE(is_info_line(all[0], true, "quellmir: Starting QUELLMIR v0.1.0")) << all[0];
  // This line names the default path that was asked for; the next one names the file that
  // discovery really used.
  EXPECT_TRUE(is_info_line(all[1], true, "quellmir: Configuration loaded from: quellmir.yaml"))
      << all[1];
  EXPECT_TRUE(is_info_line(
      all[2], true, "quellmir::config: Using default configuration from: config/default.yaml"))
      << all[2];
  EXPECT_EQ(p->err(), "");
}

TEST_F(StartupRuns, UserFileFromXdgConfigHome) {
  dir_.write("xdg/quellmir/config.yaml", kMinimalConfig);
  auto environment = env();
  // Discovery looks for quellmir/config.yaml below this directory. The working directory has no
  // configuration of its own that could be chosen instead.
  environment["XDG_CONFIG_HOME"] = (dir_.path() / "xdg").string();
  const std::string expected =
      "Using user configuration from: " + (dir_.path() / "xdg/quellmir/config.yaml").string();
  auto p = start_and_wait({}, environment, expected);
  EXPECT_NE(p->out().find("Starting QUELLMIR v0.1.0"), std::string::npos);
}

TEST_F(StartupRuns, CommandLineLevelOverridesTheConfiguredOne) {
  // With the debug level of this file both start-up INFO lines would appear, so their absence
  // shows that the command line won.
  dir_.write("config/default.yaml", "server:\n  bind: \"127.0.0.1:0\"\nlogging:\n  level: debug\n");
  // The discovery line (target quellmir::config) stays visible and is written after the
  // two start-up INFO lines of target quellmir, which the warn level must hide.
  auto p = start_and_wait({"--log-level", "warn,quellmir::config=info"}, env(),
                          "quellmir::config: Using default configuration from");
  p->kill();
  EXPECT_EQ(p->out().find("Starting QUELLMIR"), std::string::npos) << p->out();
  EXPECT_EQ(p->out().find("Configuration loaded from"), std::string::npos) << p->out();
}

TEST_F(StartupRuns, UnparsableLevelFallsBackToInfo) {
  // The configured level would hide the awaited INFO line. Seeing it shows that a bad command-line
  // level falls back to info and not to the level in the file.
  dir_.write("q.yaml", "server:\n  bind: \"127.0.0.1:0\"\nlogging:\n  level: error\n");
  auto p = start_and_wait({"-c", "q.yaml", "--log-level", "verbose"}, env(),
                          "Configuration loaded from: q.yaml");
  EXPECT_NE(p->out().find(" INFO "), std::string::npos);
}

TEST_F(StartupRuns, LogFileHoldsTheStartupLines) {
  // The test does not create the logs folder, so the program has to.
  dir_.write("q.yaml", "server:\n  bind: \"127.0.0.1:0\"\nlogging:\n  file: logs/proxy.log\n");
  // Builds the suffix of the daily log file. It must be the UTC date, not the local one, to match
  // the file name; its ten characters and the terminator fit the buffer.
  auto utc_date = [] {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  // Taken before the start and again after it, because midnight UTC may fall in between and the
  // file carries the date of one of the two days.
  const std::string before = utc_date();
  auto p = start_and_wait({"-c", "q.yaml"}, env(), "Configuration loaded from: q.yaml");
  const std::string after = utc_date();

  // Polls the file instead of reading it once, since the line seen on the console need not have
  // reached the file yet.
  auto content = testing_support::wait_for_file(dir_.path() / ("logs/proxy.log." + before),
                                                "Configuration loaded from: q.yaml", kBound);
  // Tried only when the day changed; otherwise both names are the same and a second wait would
  // gain nothing.
  if (!content && after != before) {
    content = testing_support::wait_for_file(dir_.path() / ("logs/proxy.log." + after),
                                             "Configuration loaded from: q.yaml", kBound);
  }
  ASSERT_TRUE(content.has_value()) << "no log file for " << before;
  const std::string starting = line_with(*content, "Starting QUELLMIR v0.1.0");
  // The file layout has no thread field, unlike the console's.
  EXPECT_TRUE(is_info_line(starting, false, "quellmir: Starting QUELLMIR v0.1.0")) << starting;
}

TEST_F(StartupRuns, LogFileThatCannotBeOpenedEndsStartup) {
  // A regular file stands where the log path needs a folder, so neither the folder nor the log
  // file can be created.
  dir_.write("blocker", "a regular file, not a folder\n");
  dir_.write("q.yaml", "server:\n  bind: \"127.0.0.1:0\"\nlogging:\n  file: blocker/proxy.log\n");
  Subprocess* p = nullptr;
  const auto status = run({"-c", "q.yaml"}, &p);
  ASSERT_NE(p, nullptr);
  // Any result but a plain 0 is accepted; the exact status is left open.
  EXPECT_NE(status.code, std::optional<int>(0));
  EXPECT_EQ(p->err().rfind("initializing rolling file appender failed", 0), 0u) << p->err();
  EXPECT_EQ(p->out().find("Starting QUELLMIR"), std::string::npos);
}

struct ColourCase {
  const char* name;
  // nullopt leaves the variable unset, which is a different case from setting it to an empty
  // string.
  std::optional<std::string> no_color;
  bool escapes;
};

class StartupColour : public StartupRuns, public testing::WithParamInterface<ColourCase> {};

TEST_P(StartupColour, NoColorDecidesForConsoleAndFile) {
  const auto& c = GetParam();
  dir_.write("q.yaml", "server:\n  bind: \"127.0.0.1:0\"\nlogging:\n  file: proxy.log\n");
  auto environment = env();
  // env() sets NO_COLOR to 1, so it has to go before the case decides, or "Unset" would run with
  // colours off.
  environment.erase("NO_COLOR");
  if (c.no_color) environment["NO_COLOR"] = *c.no_color;
  // The needle is just the file name: a longer phrase could be split by escape codes in the
  // coloured cases.
  auto p = start_and_wait({"-c", "q.yaml"}, environment, "q.yaml");
  const bool console_escapes = p->out().find('\x1b') != std::string::npos;
  EXPECT_EQ(console_escapes, c.escapes) << p->out();

  std::optional<std::string> file;
  // The name ends in a date, so the file is found by its prefix and the test does not depend on
  // the day.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().rfind("proxy.log.", 0) == 0) {
      file = testing_support::wait_for_file(entry.path(), "q.yaml", kBound);
    }
  }
  // Stays empty when no such file exists or its line never arrived; the check below needs the
  // text.
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->find('\x1b') != std::string::npos, c.escapes) << *file;
}

// Colours go off only for a value that is both non-empty and valid UTF-8. So "1" and the two-byte
// letter turn them off, while an empty value and the bytes ff fe count as if the variable were not
// set.
INSTANTIATE_TEST_SUITE_P(Environments, StartupColour,
                         testing::ValuesIn(std::vector<ColourCase>{
                             {"Unset", std::nullopt, true},
                             {"Empty", "", true},
                             {"One", "1", false},
                             {"NotUtf8", "\xff\xfe", true},
                             {"Utf8Text", "\u00e4", false},
                         }),
                         testing_support::CaseName());

}  // namespace
}  // namespace quellmir
