/*
 * Checks how a configuration is found, read and validated, from the path the caller names to the
 * rule that rejects a value. The discovery tests lay out candidate files in a temporary folder,
 * call Config::load and tell by the bind address which file was used, along with the note and the
 * log. The per-user path is worked out from a made-up environment, so the real one plays no part.
 * Reading is tested on single files through Config::from_file, and validation on a default Config
 * that each table row changes in memory.
 */
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/user_dirs.hpp"
#include "log/log.hpp"
#include "support/case_name.hpp"
#include "support/temp_dir.hpp"

namespace quellmir::config {
namespace {

using error::ConfigError;
using testing_support::TempDir;

// The three texts differ only in the bind address, so the loaded value tells which file was
// chosen.
constexpr std::string_view kNamedYaml = "server:\n  bind: named:1\n";
constexpr std::string_view kDefaultYaml = "server:\n  bind: default:1\n";
constexpr std::string_view kUserYaml = "server:\n  bind: user:1\n";

// ---- discovery ---------------------------------------------------------------------

// A temporary folder with any of the three candidate files, and fallbacks pointing there.
struct Places {
  TempDir dir;
  // Counts the calls to the user_file callback, so a test can show that the per-user path is asked
  // for only when it is needed.
  int user_lookups = 0;

  // The callback holds this, so the Places object must stay where it is for as long as the
  // fallbacks are in use. Both paths are given whether or not the files exist; checking that is
  // left to Config::load.
  Fallbacks fallbacks() {
    return Fallbacks{.default_file = dir.path() / "config" / "default.yaml",
                     .user_file = [this]() -> std::optional<std::filesystem::path> {
                       ++user_lookups;
                       return dir.path() / "user" / "config.yaml";
                     }};
  }
  // Only a path: the file is there only if the test creates it.
  std::string named() const { return (dir.path() / "quellmir.yaml").string(); }
};

TEST(Discovery, NamedFileWinsAndLeavesNoNote) {
  Places p;
  p.dir.write("quellmir.yaml", kNamedYaml);
  p.dir.write("config/default.yaml", kDefaultYaml);
  // Captures from trace level up, so the empty list at the end means that nothing at all was
  // logged, not merely nothing important.
  log::Capture cap("quellmir::config=trace");
  std::string note;
  auto got = Config::load(p.named(), &note, p.fallbacks());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->server.bind, "named:1");
  EXPECT_EQ(note, "");
  EXPECT_TRUE(cap.messages("quellmir::config").empty());
}

TEST(Discovery, MissingNamedFileFallsBackToDefaultFileWithoutAskingForTheUserFile) {
  Places p;
  p.dir.write("config/default.yaml", kDefaultYaml);
  // The user file exists as well, so the default file wins by its place in the order and not for
  // lack of a rival.
  p.dir.write("user/config.yaml", kUserYaml);
  log::Capture cap("quellmir::config=info");
  std::string note;
  auto got = Config::load(p.named(), &note, p.fallbacks());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->server.bind, "default:1");
  const std::string expected =
      "Using default configuration from: " + (p.dir.path() / "config" / "default.yaml").string();
  EXPECT_EQ(note, expected);
  // Exactly one message is logged, with the same text as the note.
  EXPECT_EQ(cap.messages("quellmir::config"), std::vector<std::string>{expected});
  EXPECT_EQ(p.user_lookups, 0);
}

TEST(Discovery, UserFileIsTheLastFallback) {
  Places p;
  p.dir.write("user/config.yaml", kUserYaml);
  log::Capture cap("quellmir::config=info");
  std::string note;
  auto got = Config::load(p.named(), &note, p.fallbacks());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->server.bind, "user:1");
  const std::string expected =
      "Using user configuration from: " + (p.dir.path() / "user" / "config.yaml").string();
  EXPECT_EQ(note, expected);
  EXPECT_EQ(cap.messages("quellmir::config"), std::vector<std::string>{expected});
}

TEST(Discovery, NothingAnywhereIsNotFoundWithThePathAsGiven) {
  // These paths are relative to the working directory, and the error must repeat them character
  // for character, backslashes included.
  for (std::string_view path : {"quellmir.yaml", "C:\\cfg\\q.yaml", "", "missing/dir/x.yaml"}) {
    Places p;
    std::string note;
    auto got = Config::load(path, &note, p.fallbacks());
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().kind(), ConfigError::Kind::NotFound);
    EXPECT_EQ(got.error().text(), "Configuration file not found: " + std::string(path) +
                                      ". Create one from config/default.yaml");
    EXPECT_EQ(note, "");
    // The per-user path is asked for once, after the named file and the default file were both
    // missing.
    EXPECT_EQ(p.user_lookups, 1);
  }
}

TEST(Discovery, NoPerUserFolderIsNotFound) {
  Places p;
  auto fallbacks = p.fallbacks();
  // Here the callback has no path to offer, unlike the tests above, where it names a file that
  // does not exist. Both end as NotFound.
  fallbacks.user_file = [] { return std::optional<std::filesystem::path>(); };
  // The note is optional: a null pointer is accepted.
  auto got = Config::load(p.named(), nullptr, fallbacks);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ConfigError::Kind::NotFound);
}

TEST(Discovery, NamedDirectoryCountsAsExistingAndFailsToRead) {
  Places p;
  p.dir.mkdir("quellmir.yaml");
  p.dir.write("config/default.yaml", kDefaultYaml);
  auto got = Config::load(p.named(), nullptr, p.fallbacks());
  ASSERT_FALSE(got.has_value());
  // Once the named path exists the choice is made. A failure to read it is reported, and the
  // default file, though present, is not tried.
  EXPECT_EQ(got.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(got.error().io()->code.value(), EISDIR);
  EXPECT_EQ(p.user_lookups, 0);
}

TEST(Discovery, LinksAreFollowed) {
  Places p;
  const auto target = p.dir.write("real.yaml", kNamedYaml);
  p.dir.write("config/default.yaml", kDefaultYaml);
  std::filesystem::create_symlink(target, p.named());
  auto got = Config::load(p.named(), nullptr, p.fallbacks());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->server.bind, "named:1");

  // A dangling link names nothing: the default file is used.
  std::filesystem::remove(target);
  // The link itself is still there, but its target is gone, so the check for existence must look
  // through the link.
  got = Config::load(p.named(), nullptr, p.fallbacks());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->server.bind, "default:1");
}

// Changes the working directory for one test and restores it. Tests run one at a time
// within a process, so nothing else sees the change.
class WorkingDirectory {
 public:
  // The old folder is saved in the initialiser, before the body changes it. If the change throws,
  // the working directory is still the old one and there is nothing to restore.
  explicit WorkingDirectory(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST(Discovery, StandardFallbackIsTheRelativeDefaultFile) {
  TempDir dir;
  dir.write("config/default.yaml", kDefaultYaml);
  // Declared after dir so that it is destroyed first: the process leaves the temporary folder
  // before that folder's own destructor runs.
  WorkingDirectory cwd(dir.path());
  std::string note;
  // Called without fallbacks, so the built-in ones apply. The default file exists here, so the
  // search ends before the real per-user file.
  auto got = Config::load("quellmir.yaml", &note);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->server.bind, "default:1");
  // The path appears as it was built in, relative, and not resolved against the working directory.
  EXPECT_EQ(note, "Using default configuration from: config/default.yaml");
}

// ---- the per-user file ---------------------------------------------------------------

struct UserFileCase {
  const char* name;
  // A name missing from the map counts as unset, which is different from a name set to an empty
  // text.
  std::map<std::string, std::string> env;
  // No value means that the environment offers no usable folder.
  std::optional<std::string> expected;
};

// A folder counts only when it is an absolute path. XDG_CONFIG_HOME is tried first and HOME
// second, so "conf" with HOME=/home/u gives /home/u/.config/quellmir/config.yaml. The .config part
// is added only below HOME.
std::vector<UserFileCase> user_file_cases() {
  return {
      {"XdgWins",
       {{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/home/u"}},
       "/x/conf/quellmir/config.yaml"},
      {"HomeWhenNoXdg", {{"HOME", "/home/u"}}, "/home/u/.config/quellmir/config.yaml"},
      {"HomeWhenXdgEmpty",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.config/quellmir/config.yaml"},
      {"HomeWhenXdgRelative",
       {{"XDG_CONFIG_HOME", "conf"}, {"HOME", "/home/u"}},
       "/home/u/.config/quellmir/config.yaml"},
      {"XdgAlone", {{"XDG_CONFIG_HOME", "/x"}}, "/x/quellmir/config.yaml"},
      {"NothingUsable", {{"XDG_CONFIG_HOME", "rel"}, {"HOME", ""}}, std::nullopt},
      {"RelativeHome", {{"HOME", "home"}}, std::nullopt},
      {"NoVariables", {}, std::nullopt},
  };
}

class UserFile : public testing::TestWithParam<UserFileCase> {};

TEST_P(UserFile, FromTheEnvironment) {
  const auto& c = GetParam();
  // Stands in for getenv: null for an unset name, otherwise a pointer into the row's own map,
  // which stays valid throughout the call.
  auto got = user_config_file([&](const char* name) -> const char* {
    auto it = c.env.find(name);
    return it == c.env.end() ? nullptr : it->second.c_str();
  });
  if (!c.expected) {
    // The streamed part is evaluated only when the expectation fails, and got has a value then, so
    // reading it is sound.
    EXPECT_FALSE(got.has_value()) << *got;
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->string(), *c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Environments, UserFile, testing::ValuesIn(user_file_cases()),
                         testing_support::CaseName());

// ---- reading one file ------------------------------------------------------------------

TEST(FromFile, ReadFailuresAreFileRead) {
  TempDir dir;
  // In UTF-8 the byte e9 starts a sequence of three, and the colon after it cannot continue one,
  // so the text is invalid. The colon also ends the hex escape, as it is not a hex digit.
  const auto not_utf8 = dir.write("latin1.yaml", "server:\n  bind: caf\xe9:1\n");
  const auto folder = dir.mkdir("folder.yaml");

  auto got = Config::from_file(not_utf8.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ConfigError::Kind::FileRead);
  // Bad encoding is found while reading, so it is reported as FileRead and not as a parse error.
  EXPECT_EQ(got.error().debug(),
            "FileRead(Custom { kind: Other, error: \"stream did not contain valid UTF-8\" })");

  got = Config::from_file(folder.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ConfigError::Kind::FileRead);
  // The expected text is built from the error number, so the test does not depend on the system's
  // wording.
  EXPECT_EQ(got.error().display(),
            "Failed to read configuration file: " + error::IoError::from_errno(EISDIR).display());

  got = Config::from_file((dir.path() / "absent.yaml").string());
  ASSERT_FALSE(got.has_value());
  // An absent file is a read failure here; NotFound comes from the search in Config::load, which
  // from_file does not do.
  EXPECT_EQ(got.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(got.error().io()->code.value(), ENOENT);
}

TEST(FromFile, ParseAndValidationFailuresKeepTheirVariant) {
  TempDir dir;
  auto got = Config::from_file(dir.write("a.yaml", "llm:\n  top-k: -1\n").string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ConfigError::Kind::Parse);
  // Lines are counted from 1, and the rejected value stands on the second.
  EXPECT_EQ(got.error().yaml()->line, 2u);

  got = Config::from_file(dir.write("b.yaml", "image-pipeline:\n  jpeg-quality: 0\n").string());
  ASSERT_FALSE(got.has_value());
  // The file is well formed and 0 is a readable number, so it gets past parsing and fails the
  // range check, which shows that from_file validates too. The message spells the key with
  // underscores where the file has hyphens.
  EXPECT_EQ(got.error().debug(),
            "Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")");
}

TEST(FromFile, LargeFileIsReadWhole) {
  TempDir dir;
  // Past the reader's buffer size, with the one key that matters at the end.
  std::string text(200 * 1024, '#');
  // The newline ends a single comment line of 204,800 characters. If the read stopped early only
  // the comment would be seen, and the bind address would not be the one expected.
  text += "\nserver:\n  bind: end:1\n";
  auto got = Config::from_file(dir.write("big.yaml", text).string());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->server.bind, "end:1");
}

// ---- validation ----------------------------------------------------------------------

struct ValidationCase {
  const char* name;
  // Applied to a default Config, so whatever a row does not touch stays valid and only its own
  // change can fail.
  std::function<void(Config&)> change;
  // Empty when the configuration is valid.
  std::string_view message;
};

// These are whole messages and are compared in full, so a changed wording in the validator has to
// be repeated here.
constexpr std::string_view kBind = "server.bind must not be empty";
constexpr std::string_view kEndpoint = "llm.endpoint must not be empty";
constexpr std::string_view kThreshold = "routing.confidence_threshold must be between 0.0 and 1.0";
constexpr std::string_view kDimension = "image_pipeline.max_dimension must be greater than 0";
constexpr std::string_view kQuality = "image_pipeline.jpeg_quality must be between 1 and 100";
constexpr std::string_view kFormat = "logging.format must be pretty or json";

std::vector<ValidationCase> validation_cases() {
  // The row that uses it captures it by value, because the test calls the function long after this
  // one has returned.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Ranges are tested on both sides of their ends: nextafter gives the smallest float above 1,
  // which must fail while 1 itself passes. Negative zero passes because it compares equal to zero.
  return {
      {"Defaults", [](Config&) {}, ""},
      {"BlankTextsPass",
       [](Config& c) {
         // Only an empty text is refused; blanks are not trimmed before the check.
         c.server.bind = " ";
         c.llm.endpoint = "\t";
       },
       ""},
      {"EmptyBind", [](Config& c) { c.server.bind.clear(); }, kBind},
      {"EmptyEndpoint", [](Config& c) { c.llm.endpoint.clear(); }, kEndpoint},
      {"ThresholdZero", [](Config& c) { c.routing.confidence_threshold = 0.0f; }, ""},
      {"ThresholdOne", [](Config& c) { c.routing.confidence_threshold = 1.0f; }, ""},
      {"ThresholdJustAboveOne",
       [](Config& c) { c.routing.confidence_threshold = std::nextafter(1.0f, 2.0f); }, kThreshold},
      {"ThresholdNegative", [](Config& c) { c.routing.confidence_threshold = -0.01f; }, kThreshold},
      {"ThresholdNegativeZero", [](Config& c) { c.routing.confidence_threshold = -0.0f; }, ""},
      {"ThresholdNan", [nan](Config& c) { c.routing.confidence_threshold = nan; }, ""},
      {"ThresholdInfinite",
       [](Config& c) { c.routing.confidence_threshold = std::numeric_limits<float>::infinity(); },
       kThreshold},
      {"DimensionOne", [](Config& c) { c.image_pipeline.max_dimension = 1; }, ""},
      {"DimensionZero", [](Config& c) { c.image_pipeline.max_dimension = 0; }, kDimension},
      {"QualityOne", [](Config& c) { c.image_pipeline.jpeg_quality = 1; }, ""},
      {"QualityHundred", [](Config& c) { c.image_pipeline.jpeg_quality = 100; }, ""},
      {"QualityZero", [](Config& c) { c.image_pipeline.jpeg_quality = 0; }, kQuality},
      {"QualityHundredOne", [](Config& c) { c.image_pipeline.jpeg_quality = 101; }, kQuality},
      {"QualityMax", [](Config& c) { c.image_pipeline.jpeg_quality = 255; }, kQuality},
      {"FormatJson", [](Config& c) { c.logging.format = "json"; }, ""},
      {"FormatUnknown", [](Config& c) { c.logging.format = "JSON"; }, kFormat},
      {"FormatEmpty", [](Config& c) { c.logging.format.clear(); }, kFormat},
      {"OcrNone", [](Config& c) { c.image_pipeline.ocr_engine = "none"; }, ""},
      {"OcrUnknown", [](Config& c) { c.image_pipeline.ocr_engine = "Tesseract"; },
       "image_pipeline.ocr_engine must be tesseract or none"},
      {"SimilarityOneIsExactOnly", [](Config& c) { c.cache.similarity_threshold = 1.0f; }, ""},
      {"SimilarityNegative", [](Config& c) { c.cache.similarity_threshold = -0.5f; },
       "cache.similarity_threshold must be between 0.0 and 1.0"},
      {"SimilarityAboveOne", [](Config& c) { c.cache.similarity_threshold = 1.5f; },
       "cache.similarity_threshold must be between 0.0 and 1.0"},
      // The first failing rule decides.
      {"BindBeforeEndpoint",
       [](Config& c) {
         // This row and the three after it each break two neighbouring rules at once and expect
         // the message of the earlier one. Together they fix the order bind, endpoint, threshold,
         // dimension, quality; moving a rule within that order makes a row fail.
         c.server.bind.clear();
         c.llm.endpoint.clear();
       },
       kBind},
      {"EndpointBeforeThreshold",
       [](Config& c) {
         c.llm.endpoint.clear();
         c.routing.confidence_threshold = 2.0f;
       },
       kEndpoint},
      {"ThresholdBeforeDimension",
       [](Config& c) {
         // Each of the two values would fail alone, so the message shows which rule ran first.
         c.routing.confidence_threshold = 2.0f;
         c.image_pipeline.max_dimension = 0;
       },
       kThreshold},
      {"DimensionBeforeQuality",
       [](Config& c) {
         c.image_pipeline.max_dimension = 0;
         c.image_pipeline.jpeg_quality = 0;
       },
       kDimension},
  };
}

class Validate : public testing::TestWithParam<ValidationCase> {};

TEST_P(Validate, FirstFailingRuleDecides) {
  const auto& c = GetParam();
  // A new Config for each row, so no change carries over to the next.
  Config config;
  c.change(config);
  auto got = Config::validate(config);
  if (c.message.empty()) {
    EXPECT_TRUE(got.has_value()) << got.error().display();
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ConfigError::Kind::Validation);
    // text() is the bare message, whereas debug() wraps it in the name of the variant, as the
    // from_file test above shows.
    EXPECT_EQ(got.error().text(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, Validate, testing::ValuesIn(validation_cases()),
                         testing_support::CaseName());

}  // namespace
}  // namespace quellmir::config
