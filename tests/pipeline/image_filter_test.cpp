/*
 * Checks which image URLs count as decorative and what is reported for each image. The table calls
 * is_decorative on URLs that are already in lower case. The later tests hand process_images URLs
 * in mixed case, which have to match regardless of case and still come back in their original
 * spelling. Whole result lists are compared, so order and reason texts count as well.
 */
#include "pipeline/image_filter.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace quellmir::pipeline {
namespace {

struct DecorativeCase {
  const char* name;
  std::string lowered_url;
  std::vector<std::string> directories;
  bool expected;
};

class IsDecorative : public testing::TestWithParam<DecorativeCase> {};

TEST_P(IsDecorative, ByUrlText) {
  const auto& c = GetParam();
  EXPECT_EQ(is_decorative(c.lowered_url, c.directories), c.expected);
}

// Read from a default-built config, so cases using it follow the defaults; the others bring their
// own list.
const std::vector<std::string> kDefaultDirs = config::ImagePipelineConfig{}.ignored_directories;

// A directory entry needs the same separator on both sides: "images" matches in /images/shot.png,
// but not at the end of /gallery/images. An empty entry therefore matches two separators in a row,
// such as those after "https:". Name words match anywhere, so "silicon" counts through "icon",
// while a suffix must end the whole URL, which lets photo.svg?x=1 through.
INSTANTIATE_TEST_SUITE_P(
    Table, IsDecorative,
    testing::Values(
        DecorativeCase{"DirectorySegment", "https://x.test/images/shot.png", kDefaultDirs, true},
        DecorativeCase{"DirectoryAtEnd", "https://x.test/gallery/images", kDefaultDirs, false},
        DecorativeCase{"DirectoryWithinName", "https://x.test/mypublic/shot.png", kDefaultDirs,
                       false},
        DecorativeCase{"BackslashPath", "c:\\work\\assets\\shot.png", kDefaultDirs, true},
        DecorativeCase{"MixedSeparatorsDoNotPair", "c:\\work\\assets/shot.png", kDefaultDirs,
                       false},
        DecorativeCase{"NameSubstring", "shots/logo.png", kDefaultDirs, true},
        DecorativeCase{"NameInsideWord", "https://x.test/silicon.png", kDefaultDirs, true},
        DecorativeCase{"HeroInsideWord", "https://x.test/heroes.png", kDefaultDirs, true},
        DecorativeCase{"NameInQuery", "https://x.test/p.png?style=banner", kDefaultDirs, true},
        DecorativeCase{"SvgSuffix", "diagram.svg", kDefaultDirs, true},
        DecorativeCase{"IcoSuffix", "x.ico", kDefaultDirs, true},
        DecorativeCase{"SuffixAlone", ".svg", {}, true},
        DecorativeCase{"ShorterThanSuffix", "ico", {}, false},
        DecorativeCase{"SuffixBeforeQuery", "photo.svg?x=1", kDefaultDirs, false},
        DecorativeCase{"Relevant", "https://x.test/shots/screen-1.png", kDefaultDirs, false},
        // Entries are taken as configured; the URL is already lower-cased.
        DecorativeCase{"UpperCaseEntryNeverMatches", "https://x.test/assets/a.png", {"Assets"},
                       false},
        DecorativeCase{"EmptyEntryMatchesDoubleSlash", "https://x.test/a.png", {""}, true},
        DecorativeCase{"EmptyEntryMatchesDoubleBackslash", "\\\\share\\a.png", {""}, true},
        DecorativeCase{"EmptyEntryWithoutDoubleSeparator", "shots/a.png", {""}, false},
        DecorativeCase{"EntryWithSlash", "https://x.test/a/b/c.png", {"a/b"}, true}),
    quellmir::testing_support::CaseName());

types::ImageUrl url(std::string u) { return {std::move(u), "auto"}; }

// A dropped image has no output URL, hence the nullopt.
ProcessedImage dropped(std::string u) {
  return {std::move(u), ImageDecision::Dropped, "Decorative image (logo/icon/favicon)",
          std::nullopt};
}

// The URL fills both the first and the last field: a kept image is passed on under its unchanged
// URL.
ProcessedImage compressed(const std::string& u) {
  return {u, ImageDecision::Compressed, "Image passed relevance check, using compressed format",
          u};
}

TEST(ProcessImages, DecidesEachImageInOrder) {
  const config::ImagePipelineConfig settings;  // drop-decorative, default directories
  const std::vector<types::ImageUrl> images = {
      url("https://x.test/Images/Shot.PNG"),
      url("diagram.SVG"),
      url("photo.svg?x=1"),
      url("C:\\Work\\Assets\\shot.png"),
      // Full lower-casing: the Kelvin sign turns into 'k' and completes "background".
      url("https://x.test/BAC\u212AGROUND.png"),
      url("https://x.test/\u0130CON.png"),
      url("https://x.test/chart.png"),
  };
  const std::vector<ProcessedImage> expected = {
      dropped("https://x.test/Images/Shot.PNG"),
      dropped("diagram.SVG"),
      compressed("photo.svg?x=1"),
      dropped("C:\\Work\\Assets\\shot.png"),
      dropped("https://x.test/BAC\u212AGROUND.png"),
      compressed("https://x.test/\u0130CON.png"),
      compressed("https://x.test/chart.png"),
  };
  EXPECT_EQ(process_images(settings, images), expected);
  EXPECT_TRUE(process_images(settings, {}).empty());
}

TEST(ProcessImages, KeepsEverythingWhenNotDroppingDecorative) {
  config::ImagePipelineConfig settings;
  // Both URLs below would otherwise be dropped, one by its name and suffix, the other by its
  // directory.
  settings.drop_decorative = false;
  // The expected vector is in parentheses because the macro would otherwise split its braces at
  // the comma.
  EXPECT_EQ(process_images(settings, {url("favicon.ico"), url("https://x.test/images/a.png")}),
            (std::vector<ProcessedImage>{compressed("favicon.ico"),
                                         compressed("https://x.test/images/a.png")}));
}

}  // namespace
}  // namespace quellmir::pipeline
