// The image work on encoded files: type by signature, scaling to the limit, the choice
// of encoding, metadata, transparency, every kind of bad input, OCR and the cache.
// Fixtures are drawn with ImageMagick when the suite starts.

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "image/data_url.hpp"
#include "image/image.hpp"
#include "image/prepare.hpp"
#include "outbound/digest.hpp"
#include "support/case_name.hpp"
#include "support/image_fixtures.hpp"

namespace quellmir::image {
namespace {

namespace ts = testing_support;

// Drawn once: convert is slow on a busy machine.
const std::map<std::string, std::string>& fixtures() {
  // The lambda runs on the first call and its map lives until the process ends, so references
  // handed out by fixture() stay valid across tests. The map is const, so no test can change
  // another's input.
  static const std::map<std::string, std::string> made = [] {
    std::map<std::string, std::string> m;
    m["screenshot"] = ts::screenshot_png(2400, 1500);
    m["small_screenshot"] = ts::screenshot_png(600, 400);
    m["photo"] = ts::photo_jpeg(1600, 1200);
    // A small tile of random pixels is enlarged 37.5 times each way (48 to 1800, 32 to 1200),
    // which gives smooth, photo-like colour changes instead of flat areas. The ShrinkTable row for
    // this image expects JPEG.
    m["webp"] = ts::magick({"-size", "48x32", "xc:", "+noise", "Random", "-resize", "1800x1200!", "webp:-"});
    m["transparent"] = ts::magick({"-size", "1600x800", "xc:none", "-fill", "red", "-draw",
                                   "circle 400,400 400,100", "png:-"});
    // Opaque pixels behind an alpha channel, as many screenshot tools write them.
    m["opaque_alpha"] = ts::magick({"-size", "48x32", "xc:", "+noise", "Random", "-resize", "1200x800!",
                                    "-alpha", "on", "png32:-"});
    // Two colour canvases become two frames, the count that the AnimatedGif row looks for in the
    // reason.
    m["animated"] = ts::magick({"-size", "40x40", "xc:red", "xc:blue", "-loop", "0", "gif:-"});
    m["bmp"] = ts::magick({"-size", "300x200", "xc:green", "bmp3:-"});
    m["text"] = ts::text_png("Segmentation fault in parser");
    return m;
  }();
  return made;
}

// at() throws for an unknown name, so a misspelt fixture fails its test instead of adding an empty
// image to the map.
const std::string& fixture(const std::string& name) { return fixtures().at(name); }

// The hash function handed to ImageCache. Both parts go into one running digest, first before
// second, without being joined in memory.
CacheKey sha256(std::string_view first, std::string_view second) {
  http::Sha256 sum;
  sum.update(first);
  sum.update(second);
  return sum.finish();
}

std::uint32_t longer_side(const Info& info) { return std::max(info.width, info.height); }

// Matching by prefix lets one helper serve both uses: "exif-" finds any EXIF field, while
// "exif-ifd3-GPSLatitudeRef" picks out a single one.
bool has_field_starting(const Info& info, std::string_view prefix) {
  return std::any_of(info.fields.begin(), info.fields.end(),
                     [&](const std::string& f) { return f.starts_with(prefix); });
}

TEST(Sniff, TypeComesFromTheBytesNotTheLabel) {
  EXPECT_EQ(sniff(fixture("screenshot")), Format::Png);
  EXPECT_EQ(sniff(fixture("photo")), Format::Jpeg);
  EXPECT_EQ(sniff(fixture("webp")), Format::Webp);
  EXPECT_EQ(sniff(fixture("animated")), Format::Gif);
  EXPECT_EQ(sniff(fixture("bmp")), Format::Bmp);
  // SVG is XML text with no binary signature, and it must come out as Unknown like any other text.
  EXPECT_EQ(sniff("<svg xmlns='http://www.w3.org/2000/svg'/>"), Format::Unknown);
  EXPECT_EQ(sniff(""), Format::Unknown);
  // The extension is compared without regard to case, and "jpg" has to stand for Format::Jpeg.
  EXPECT_TRUE(allowed(Format::Jpeg, {".JPG"}));
  EXPECT_FALSE(allowed(Format::Jpeg, {".png"}));
}

// The rows run under default Settings, so the 1024 in them is the default limit on the longer
// side. An image of 2400x1500 must come out 1024 wide, while one of 600x400 keeps its 600.
struct ShrinkCase {
  const char* name;
  const char* fixture;
  std::optional<Shrunk::Status> status;  // any when not given
  Format format;             // of what is sent; Unknown for PNG or JPEG
  std::uint32_t longer_side;  // of what is sent
  bool resized;
};

class ShrinkTable : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrinkTable, SizeFormatAndSides) {
  const auto& c = GetParam();
  const std::string& input = fixture(c.fixture);
  const Shrunk out = shrink(input, Settings{});
  ASSERT_NE(out.status, Shrunk::Status::Failed) << out.reason;
  if (c.status) {
    EXPECT_EQ(out.status, *c.status);
  }
  EXPECT_EQ(out.resized, c.resized);
  // Only Smaller means that out.bytes holds the image to send; otherwise the input goes on as it
  // is. The checks below therefore look at what a receiver would get in either case.
  const std::string_view sent = out.status == Shrunk::Status::Smaller ? std::string_view(out.bytes) : input;
  if (c.format == Format::Unknown) {
    EXPECT_TRUE(sniff(sent) == Format::Png || sniff(sent) == Format::Jpeg);
  } else {
    EXPECT_EQ(sniff(sent), c.format);
  }
  const auto info = inspect(sent);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(longer_side(*info), c.longer_side);
  // Re-encoding at the same dimensions is worthwhile only if it saves bytes, so the size is
  // compared here. A scaled image is judged by its sides instead.
  if (out.status == Shrunk::Status::Smaller && !out.resized) {
    EXPECT_LT(out.bytes.size(), input.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShrinkTable,
    ::testing::Values(
        // Flat colours and text: whichever encoding is smaller, at most 1024 wide.
        ShrinkCase{"LargeScreenshotScaled", "screenshot", Shrunk::Status::Smaller, Format::Unknown, 1024, true},
        ShrinkCase{"LargePhotoScaledToJpeg", "photo", Shrunk::Status::Smaller, Format::Jpeg, 1024, true},
        ShrinkCase{"WebpScaledToJpeg", "webp", Shrunk::Status::Smaller, Format::Jpeg, 1024, true},
        ShrinkCase{"TransparentStaysPng", "transparent", Shrunk::Status::Smaller, Format::Png, 1024, true},
        // An alpha channel that hides nothing does not keep an image from JPEG.
        ShrinkCase{"OpaqueAlphaMayBecomeJpeg", "opaque_alpha", Shrunk::Status::Smaller, Format::Jpeg, 1024, true},
        // Never scaled up; sent as it came or re-encoded when that is smaller.
        ShrinkCase{"SmallNotScaledUp", "small_screenshot", std::nullopt, Format::Unknown, 600, false}),
    testing_support::CaseName());

TEST(Shrink, TransparentPngKeepsItsAlpha) {
  const Shrunk out = shrink(fixture("transparent"), Settings{});
  ASSERT_EQ(out.status, Shrunk::Status::Smaller) << out.reason;
  const auto info = inspect(out.bytes);
  ASSERT_TRUE(info.has_value());
  // Four bands are red, green, blue and alpha. JPEG has no alpha channel, so a switch to it would
  // show here as fewer bands.
  EXPECT_EQ(info->bands, 4u);
}

TEST(Shrink, MetadataStrippedOnlyWhenAsked) {
  const std::string tagged = ts::with_gps_exif(ts::photo_jpeg(400, 300));
  const auto before = inspect(tagged);
  ASSERT_TRUE(before.has_value());
  // These two checks prove that the fixture really carries the GPS field and the text. Without
  // them, the later checks for their absence could pass on an untagged image.
  ASSERT_TRUE(has_field_starting(*before, "exif-ifd3-GPSLatitudeRef"));
  ASSERT_NE(tagged.find("taken at home"), std::string::npos);

  // Stripping is on by default, so untouched Settings are the stripping case; the second half of
  // the test has to turn it off.
  Settings strip;
  const Shrunk stripped = shrink(tagged, strip);
  // Small enough to need no scaling, yet it must not go as it came: it holds GPS.
  ASSERT_EQ(stripped.status, Shrunk::Status::Smaller) << stripped.reason;
  EXPECT_FALSE(stripped.resized);
  const auto after = inspect(stripped.bytes);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(has_field_starting(*after, "exif-"));
  // The raw bytes are searched as well as the parsed fields, so the text would be found even in a
  // part of the file that inspect() does not list.
  EXPECT_EQ(stripped.bytes.find("taken at home"), std::string::npos);

  Settings keep;
  keep.strip_metadata = false;
  keep.max_dimension = 200;  // scaled, so a new file is written either way
  const Shrunk kept = shrink(tagged, keep);
  ASSERT_EQ(kept.status, Shrunk::Status::Smaller) << kept.reason;
  const auto kept_info = inspect(kept.bytes);
  ASSERT_TRUE(kept_info.has_value());
  EXPECT_TRUE(has_field_starting(*kept_info, "exif-ifd3-GPSLatitudeRef"));
}

struct BadCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything. The input is
  // made when the test runs; building it in the table would start the drawing of fixtures while
  // tests are still being registered.
  std::string (*make)();
  Shrunk::Status status;
  std::string_view reason;  // part of the reason
};

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, PassedOnWithAReason) {
  const auto& c = GetParam();
  Settings settings;
  // The list leaves out bmp so that TypeNotAllowed has something to refuse, and includes gif so
  // that the animated one gets past the type check and fails on its frame count.
  settings.allowed_extensions = {".png", ".jpg", ".gif", ".webp"};
  const Shrunk out = shrink(c.make(), settings);
  EXPECT_EQ(out.status, c.status);
  // The expected text only has to occur somewhere in the reason, so a row pins the part that
  // matters and leaves the wording around it free.
  EXPECT_NE(out.reason.find(c.reason), std::string::npos) << out.reason;
  // No bytes come back for a failed or refused image, so a caller must go on with its own input.
  EXPECT_TRUE(out.bytes.empty());
}

// Each row gets a different distance into the work. UnknownType starts with the letters GIF but
// lacks the full signature. The truncated files keep their signature and header, so the fault lies
// in the pixel data. CorruptHeader overwrites from index 3 on, which leaves the three signature
// bytes of a JPEG in front of nonsense.
INSTANTIATE_TEST_SUITE_P(
    Table, BadInput,
    ::testing::Values(
        BadCase{"UnknownType", [] { return std::string("GIF-ish but not: just some text"); }, Shrunk::Status::Failed,
                "not an image type"},
        BadCase{"TruncatedPng", [] { const auto& s = fixture("screenshot"); return s.substr(0, s.size() / 2); },
                Shrunk::Status::Failed, "cannot decode"},
        BadCase{"TruncatedJpeg", [] { const auto& s = fixture("photo"); return s.substr(0, s.size() / 2); },
                Shrunk::Status::Failed, "cannot decode"},
        BadCase{"CorruptHeader", [] { auto s = fixture("photo").substr(0, 200); for (std::size_t i = 3; i < s.size(); ++i) s[i] = '\x55'; return s; },
                Shrunk::Status::Failed, ""},
        // 400 megapixels declared in a few bytes: refused from the header.
        BadCase{"DecompressionBomb", [] { return ts::png_header_only(20000, 20000); }, Shrunk::Status::Failed,
                "20000x20000 pixels is over the limit of 40000000 pixels; not decoded"},
        BadCase{"AnimatedGif", [] { return fixture("animated"); }, Shrunk::Status::Failed,
                "animated gif (2 frames) is passed on unchanged"},
        BadCase{"TypeNotAllowed", [] { return fixture("bmp"); }, Shrunk::Status::NotAllowed,
                "bmp is not in allowed-extensions"}),
    testing_support::CaseName());

TEST(Shrink, BombIsRefusedWithoutDecoding) {
  // ru_maxrss is the peak memory of the whole process and never falls, so a large buffer freed
  // before the second reading would still show in the difference.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // 60000 x 60000 RGB would be over 10 GB decoded.
  const Shrunk out = shrink(ts::png_header_only(60000, 60000), Settings{});
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(out.status, Shrunk::Status::Failed);
  EXPECT_NE(out.reason.find("not decoded"), std::string::npos) << out.reason;
  // The bound is 64 MiB of growth. Earlier tests may already have raised the peak, but by far less
  // than a full decode would need, so such a decode would still be seen.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB
}

TEST(RecognizeText, ReadsRenderedText) {
  const auto read = recognize_text(fixture("text"), 1024);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Single words are looked for, not the whole line, so that a difference in spacing or line
  // breaks does not fail the test.
  EXPECT_NE(read->text.find("Segmentation"), std::string::npos) << read->text;
  EXPECT_NE(read->text.find("parser"), std::string::npos) << read->text;
  EXPECT_GT(read->confidence, 0.5f);
  // Input that is not an image has to give an error, not a successful reading without text.
  EXPECT_FALSE(recognize_text("not an image", 1024).has_value());
}

TEST(PrepareDataUrl, ResultsAreCachedPerImageAndSettings) {
  // At most 8 entries and 1 MiB in total. Both results of this test fit, so the final size of 2
  // shows two separate entries with nothing dropped.
  ImageCache cache(8, 1 << 20, sha256);
  Options options;
  const std::string url = ts::data_url("image/png", fixture("screenshot"));
  const Prepared first = prepare_data_url(url, options, &cache);
  ASSERT_EQ(first.kind, Prepared::Kind::Resized) << first.reason;
  EXPECT_FALSE(first.from_cache);
  ASSERT_FALSE(first.url.empty());
  // Both counts are of decoded image bytes, not of the base64 text in the URL, which is about a
  // third longer.
  EXPECT_EQ(first.bytes_in, fixture("screenshot").size());
  EXPECT_EQ(first.bytes_out, ts::data_url_bytes(first.url).size());

  const Prepared again = prepare_data_url(url, options, &cache);
  EXPECT_TRUE(again.from_cache);
  EXPECT_EQ(again.url, first.url);

  // Other settings shape another result: no hit.
  Options smaller = options;
  smaller.shrink.max_dimension = 300;
  const Prepared other = prepare_data_url(url, smaller, &cache);
  EXPECT_FALSE(other.from_cache);
  EXPECT_EQ(longer_side(*inspect(ts::data_url_bytes(other.url))), 300u);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(PrepareDataUrl, BadPayloadsFailWithTheirReason) {
  Options options;
  // The character @ is outside the base64 alphabet, so this URL splits well and fails at decoding.
  // The next one fails earlier, for want of the base64 marker. A null cache means that nothing is
  // looked up or stored.
  EXPECT_EQ(prepare_data_url("data:image/png;base64,@@@@", options, nullptr).reason, "broken base64");
  EXPECT_EQ(prepare_data_url("data:image/png,rawbytes", options, nullptr).reason, "not a base64 data: URL");
  // The label says PNG; the bytes say JPEG, and JPEG is what is judged and sent.
  const Prepared relabelled = prepare_data_url(ts::data_url("image/png", fixture("photo")), options, nullptr);
  EXPECT_TRUE(relabelled.url.starts_with("data:image/jpeg;base64,")) << relabelled.url.substr(0, 30);
}

TEST(PrepareDataUrl, ReplaceWithTextUsesOcrAboveTheThreshold) {
  Options options;
  options.replace_with_text = true;
  const Prepared read = prepare_data_url(ts::data_url("image/png", fixture("text")), options, nullptr);
  ASSERT_EQ(read.kind, Prepared::Kind::ToText) << read.ocr_error;
  EXPECT_TRUE(read.text.starts_with("[Image text]\n")) << read.text;
  EXPECT_FALSE(read.wants_caption);

  // A confidence no reading reaches: the caption is asked for instead.
  options.ocr_threshold = 1.01f;
  const Prepared unsure = prepare_data_url(ts::data_url("image/png", fixture("text")), options, nullptr);
  // Only text is ruled out here; whether the image would go on resized or as it came is left open.
  EXPECT_NE(unsure.kind, Prepared::Kind::ToText);
  EXPECT_TRUE(unsure.wants_caption);

  options.ocr = false;
  // A threshold of zero rules out low confidence as the cause, so the wish for a caption must come
  // from OCR being switched off.
  options.ocr_threshold = 0.0f;
  const Prepared no_ocr = prepare_data_url(ts::data_url("image/png", fixture("text")), options, nullptr);
  EXPECT_TRUE(no_ocr.wants_caption);
}

TEST(ImageCache, DropsTheLeastRecentlyUsedBeyondItsBounds) {
  ImageCache cache(2, 1 << 20, sha256);
  // Filling the whole key with one byte gives distinct keys without hashing anything, since put()
  // and find() take the key directly.
  const auto key = [](std::uint8_t b) { CacheKey k{}; k.fill(b); return k; };
  Prepared p;
  cache.put(key(1), p);
  cache.put(key(2), p);
  ASSERT_TRUE(cache.find(key(1)).has_value());  // 1 is now the most recent
  cache.put(key(3), p);
  EXPECT_TRUE(cache.find(key(1)).has_value());
  // Looking up 1 made 2 the least recently used, so storing a third entry in a cache of two drops
  // 2, although 1 was stored earlier.
  EXPECT_FALSE(cache.find(key(2)).has_value());
  EXPECT_TRUE(cache.find(key(3)).has_value());

  ImageCache small(10, 4096, sha256);
  Prepared big;
  // Two such entries need over 6000 bytes against a bound of 4096, while the bound of 10 entries
  // is far off, so only the byte bound can cause the drop.
  big.url = std::string(3000, 'x');
  small.put(key(1), big);
  small.put(key(2), big);  // over the byte bound together: the older goes
  EXPECT_FALSE(small.find(key(1)).has_value());
  EXPECT_TRUE(small.find(key(2)).has_value());
  big.url = std::string(5000, 'x');
  small.put(key(3), big);  // alone over the bound: not kept
  EXPECT_FALSE(small.find(key(3)).has_value());
}

}  // namespace
}  // namespace quellmir::image
