// Images on the remote route, through the real server: what the fake upstream receives
// for each kind of image part, what is logged and counted, and the cache across turns.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "image/image.hpp"
#include "log/log.hpp"
#include "server/proxy_harness.hpp"
#include "support/case_name.hpp"
#include "support/image_fixtures.hpp"
#include "types/json.hpp"

namespace quellmir::server {
namespace {

namespace ts = testing_support;
using testing::ProxyHarness;
using testing::test_config;
using testing_support::FakeOpenAi;
using FakeReply = testing_support::Reply;
using namespace std::chrono_literals;

// Drawn once: convert is slow on a busy machine.
const std::string& fixture(const std::string& name) {
  // The lambda runs on the first call only and draws the whole set, whichever name is asked for;
  // later calls are plain lookups. Calls must come from running tests, not from static
  // initialisers, or the image tools would run at program start.
  static const std::map<std::string, std::string> made = [] {
    std::map<std::string, std::string> m;
    m["screenshot"] = ts::screenshot_png(2000, 1250);
    m["photo"] = ts::photo_jpeg(1600, 1200);
    // The "!" forces the exact size whatever the aspect ratio; 48x32 and 1800x1200 are both 3:2,
    // so nothing is distorted here.
    m["webp"] = ts::magick({"-size", "48x32", "xc:", "+noise", "Random", "-resize", "1800x1200!", "webp:-"});
    m["transparent"] = ts::magick({"-size", "1600x800", "xc:none", "-fill", "red", "-draw",
                                   "circle 400,400 400,100", "png:-"});
    // Two input colours give two frames, the count that the AnimatedGif case looks for in its
    // warning.
    m["animated"] = ts::magick({"-size", "40x40", "xc:red", "xc:blue", "-loop", "0", "gif:-"});
    m["gps"] = ts::with_gps_exif(ts::photo_jpeg(400, 300));
    m["text"] = ts::text_png("Segmentation fault in parser");
    return m;
  }();
  // An unknown name throws std::out_of_range. The reference points into the static map, so it
  // stays valid for the rest of the run.
  return made.at(name);
}

// Both arguments go into the JSON text unescaped, so they must hold no quotes or backslashes;
// base64 data URLs and the plain URLs used here meet that.
std::string image_part(std::string_view url, std::string_view detail = "high") {
  return R"({"type":"image_url","image_url":{"url":")" + std::string(url) + R"(","detail":")" +
         std::string(detail) + R"("}})";
}

// "design" sends the request upstream (keyword classification, remote route).
std::string request_with(const std::string& image_parts) {
  // The text in front makes the first image part 1 of message 0, the position that the log checks
  // name. `image_parts` must hold at least one part, joined by commas with none at either end,
  // because the commas around it are written here.
  return R"({"model":"gpt-test","messages":[{"role":"user","content":[)"
         R"({"type":"text","text":"Why does this design render wrong? See the screenshot."},)" +
         image_parts + R"(,{"type":"text","text":"Thanks."}]}]})";
}

// GoogleTest builds a new object for each test, so both fakes start with no requests seen. Tests
// call start() first, since proxy_ is empty until then and forwarded() dereferences it.
class ImageRoute : public ::testing::Test {
 protected:
  // With this 503 as its standing reply the local model gives no verdict, so classification falls
  // back to keywords. A test that needs other answers pushes them before it sends its request.
  ImageRoute() : local_(FakeReply::text(503, "down")) {}

  void start(const std::function<void(config::Config&)>& adjust = {}) {
    auto config = test_config(upstream_.url("/v1"), local_.url("/v1/chat/completions"));
    config.server.metrics = true;
    // Runs after the defaults are set, so a test can override them, and before the proxy is built,
    // which takes its configuration at construction.
    if (adjust) adjust(config);
    proxy_.emplace(config);
  }

  // Sends the parts and returns the parts of the user message the upstream got.
  std::vector<types::ContentPart> forwarded(const std::string& image_parts) {
    // The upstream keeps its requests for the whole test, even across a restarted proxy, so the
    // count taken now is the index of the request about to be sent.
    const std::size_t before = upstream_.request_count();
    const auto reply = proxy_->chat(request_with(image_parts));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_TRUE(upstream_.wait_for_requests(before + 1, 10s));
    const auto seen = upstream_.requests();
    // EXPECT does not stop the function, so this guards the index below. The empty result then
    // fails the size check in callers that make one.
    if (seen.size() <= before) return {};
    auto request = types::read_request(seen[before].body);
    EXPECT_TRUE(request.has_value());
    // parts() is null when the content is not a list of parts; that too gives an empty result
    // instead of a null dereference.
    if (!request || request->messages.empty() || request->messages[0].content.parts() == nullptr) return {};
    return *request->messages[0].content.parts();
  }

  // Members are destroyed in reverse order: the proxy goes first and joins its threads while both
  // fakes still exist. Keep proxy_ last.
  FakeOpenAi upstream_;
  FakeOpenAi local_;
  std::optional<ProxyHarness> proxy_;
};

// The pipeline's lines about images (the classification fallback warns as well).
std::vector<std::string> image_lines(const log::Capture& cap) {
  std::vector<std::string> out;
  for (auto& line : cap.messages("quellmir::pipeline")) {
    // The prefix also fits the "Images: " summary line. Both callers capture at warn level and
    // expect exactly one line, so a wider capture level could break their counts.
    if (line.starts_with("Image")) out.push_back(std::move(line));
  }
  return out;
}

// std::get throws std::bad_variant_access if the part is not an image, which GoogleTest reports as
// a failed test. The result refers into `part`, so the part must outlive it.
const types::ImageUrl& image_of(const types::ContentPart& part) {
  return std::get<types::ImagePart>(part).image_url;
}

TEST_F(ImageRoute, ImageStaysInPlaceAmongTheTextsScaledWithDetailKept) {
  start();
  log::Capture cap("quellmir::pipeline=info");
  const auto parts = forwarded(image_part(ts::data_url("image/png", fixture("screenshot"))));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<types::TextPart>(parts[0]));
  ASSERT_TRUE(std::holds_alternative<types::ImagePart>(parts[1]));
  EXPECT_TRUE(std::holds_alternative<types::TextPart>(parts[2]));
  EXPECT_EQ(image_of(parts[1]).detail, "high");
  const std::string sent = ts::data_url_bytes(image_of(parts[1]).url);
  const auto info = image::inspect(sent);
  ASSERT_TRUE(info.has_value());
  // The factor is 1024 / 2000 = 0.512, and 1250 * 0.512 = 640.
  EXPECT_EQ(info->width, 1024u);
  EXPECT_EQ(info->height, 640u);
  EXPECT_LT(sent.size(), fixture("screenshot").size());

  const auto lines = cap.messages("quellmir::pipeline");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Stage 5-8: Image Processing (1 images)"), lines.end());
  const auto summary = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Images: "); });
  ASSERT_NE(summary, lines.end());
  // Both byte counts are of the image data itself, not of its longer base64 form: the fixture's
  // size going in and the decoded size of what the upstream received going out.
  EXPECT_NE(summary->find("0 kept, 0 dropped, 1 resized, 0 to text, 0 failed; " +
                          std::to_string(fixture("screenshot").size()) + " bytes in, " + std::to_string(sent.size()) +
                          " bytes out"),
            std::string::npos)
      << *summary;

  const auto metrics = proxy_->get("/metrics").body;
  // The closing newline is part of the match, so a count such as 10 or 12 does not pass for 1.
  EXPECT_NE(metrics.find("quellmir_images_total{outcome=\"resized\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("quellmir_image_bytes_total{stage=\"in\"} " + std::to_string(fixture("screenshot").size())),
            std::string::npos);
  EXPECT_NE(metrics.find("quellmir_image_bytes_total{stage=\"out\"} " + std::to_string(sent.size())),
            std::string::npos);
}

struct ScaleCase {
  const char* name;
  const char* fixture;
  // The MIME type written into the data URL, which may disagree with the bytes on purpose.
  const char* label;
  image::Format sent_as;  // Unknown: PNG or JPEG, whichever is smaller
  std::uint32_t width;
  std::uint32_t height;
};

class ScaledToTheLimit : public ImageRoute, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(ScaledToTheLimit, ForwardedImageHasTheLimitingSide) {
  const auto& c = GetParam();
  start();
  const auto parts = forwarded(image_part(ts::data_url(c.label, fixture(c.fixture))));
  ASSERT_EQ(parts.size(), 3u);
  const auto& url = image_of(parts[1]).url;
  const std::string sent = ts::data_url_bytes(url);
  // The format is read from the bytes, so a wrong label on the way in or out cannot hide the real
  // encoding.
  const auto format = image::sniff(sent);
  if (c.sent_as == image::Format::Unknown) {
    EXPECT_TRUE(format == image::Format::Png || format == image::Format::Jpeg);
  } else {
    EXPECT_EQ(format, c.sent_as);
  }
  // The label follows the bytes.
  EXPECT_TRUE(url.starts_with("data:" + std::string(image::mime_type(format)) + ";base64,")) << url.substr(0, 40);
  const auto info = image::inspect(sent);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, c.width);
  EXPECT_EQ(info->height, c.height);
}

// In each row the longer side becomes 1024 and the other follows in proportion: 1600x1200 gives
// 768, 1800x1200 gives 682.67, rounded to 683, and 1600x800 gives 512. The transparent drawing has
// to stay PNG because JPEG has no alpha channel.
INSTANTIATE_TEST_SUITE_P(
    Table, ScaledToTheLimit,
    ::testing::Values(ScaleCase{"Png", "screenshot", "image/png", image::Format::Unknown, 1024, 640},
                      ScaleCase{"Jpeg", "photo", "image/jpeg", image::Format::Jpeg, 1024, 768},
                      ScaleCase{"Webp", "webp", "image/webp", image::Format::Jpeg, 1024, 683},
                      // Mislabelled: the bytes are JPEG.
                      ScaleCase{"JpegLabelledPng", "photo", "image/png", image::Format::Jpeg, 1024, 768},
                      ScaleCase{"TransparentStaysPng", "transparent", "image/png", image::Format::Png, 1024, 512}),
    testing_support::CaseName());

TEST_F(ImageRoute, DecorativeFileUrlsDroppedOthersAndDataUrlsKept) {
  start();
  log::Capture cap("quellmir::pipeline=debug");
  // A data: URL whose text holds a decorative name ("hero") is never judged by it.
  const std::string hero = "data:image/png;x-name=hero-shot;base64," +
                           ts::data_url("image/png", fixture("screenshot")).substr(22);
  // Names under .invalid never resolve, so the page.png URL can only get through if it is passed
  // on without a download.
  const auto parts = forwarded(image_part("https://cdn.example.invalid/static/logo.png") + "," +
                               image_part("https://cdn.example.invalid/shots/page.png", "low") + "," +
                               image_part(hero));
  // Two texts and three images less the dropped logo make four parts; the remaining images move up
  // to positions 1 and 2.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(image_of(parts[1]).url, "https://cdn.example.invalid/shots/page.png");
  EXPECT_EQ(image_of(parts[1]).detail, "low");
  EXPECT_TRUE(image_of(parts[2]).url.starts_with("data:image/"));
  const auto lines = cap.messages("quellmir::pipeline");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Dropped decorative image"); }),
            1);
}

TEST_F(ImageRoute, GpsStrippedByDefaultKeptWhenAsked) {
  const auto gps_fields = [](const std::string& url) {
    const auto info = image::inspect(ts::data_url_bytes(url));
    // -1 fails both the "equals 0" and the "greater than 0" check, so an image that cannot be read
    // never counts as one without GPS data.
    if (!info) return -1;
    return static_cast<int>(std::count_if(info->fields.begin(), info->fields.end(),
                                          [](const std::string& f) { return f.starts_with("exif-ifd3-"); }));
  };
  // The 400x300 photo is already under the 1024 limit, so the fields have to go even where no
  // scaling is called for.
  start();
  auto parts = forwarded(image_part(ts::data_url("image/jpeg", fixture("gps"))));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(gps_fields(image_of(parts[1]).url), 0);

  // The setting is fixed when a proxy is built, so the second half needs a new one; the first is
  // stopped before its successor starts.
  proxy_.reset();
  start([](config::Config& c) { c.image_pipeline.strip_metadata = false; });
  parts = forwarded(image_part(ts::data_url("image/jpeg", fixture("gps"))));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_GT(gps_fields(image_of(parts[1]).url), 0);
}

struct BadImageCase {
  const char* name;
  // A function, not a string: the table is built during static initialisation, and this puts off
  // drawing the fixtures until the case runs.
  std::string (*url)();
  std::string_view warning;  // part of the WARN line
};

class BadImagePassesUnchanged : public ImageRoute, public ::testing::WithParamInterface<BadImageCase> {};

TEST_P(BadImagePassesUnchanged, RequestServedImageAsItCameOneWarning) {
  const auto& c = GetParam();
  start();
  log::Capture cap("quellmir::pipeline=warn");
  const std::string url = c.url();
  const auto parts = forwarded(image_part(url));
  ASSERT_EQ(parts.size(), 3u);
  // The whole URL must match, so even re-encoding the same picture would fail here. That the
  // request is still answered with 200 is checked in forwarded().
  EXPECT_EQ(image_of(parts[1]).url, url);
  const auto lines = image_lines(cap);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Image passed on unchanged (message 0 part 1): ")) << lines[0];
  EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
}

// Each row stops at a different step: the base64 text, the decoding of a file cut to a third, the
// type of the bytes, the pixel count, the frame count. Bomb only declares its size in a header:
// 30000 * 30000 is 900,000,000 pixels against a limit of 40,000,000.
INSTANTIATE_TEST_SUITE_P(
    Table, BadImagePassesUnchanged,
    ::testing::Values(
        BadImageCase{"BrokenBase64", [] { return std::string("data:image/png;base64,iVBOR*w0KGgo="); }, "broken base64"},
        BadImageCase{"Truncated",
                     [] { const auto& s = fixture("photo"); return ts::data_url("image/jpeg", s.substr(0, s.size() / 3)); },
                     "cannot decode"},
        BadImageCase{"UnknownType", [] { return ts::data_url("image/png", "%PDF-1.7 not a picture"); },
                     "not an image type"},
        BadImageCase{"Bomb", [] { return ts::data_url("image/png", ts::png_header_only(30000, 30000)); },
                     "over the limit of 40000000 pixels; not decoded"},
        BadImageCase{"AnimatedGif", [] { return ts::data_url("image/gif", fixture("animated")); },
                     "animated gif (2 frames) is passed on unchanged"}),
    testing_support::CaseName());

TEST_F(ImageRoute, ImageOfTextBecomesItsText) {
  start([](config::Config& c) { c.image_pipeline.replace_with_text = true; });
  const auto parts = forwarded(image_part(ts::data_url("image/png", fixture("text"))));
  ASSERT_EQ(parts.size(), 3u);
  // get_if gives null if the image was left in place, so the next line reports a failure instead
  // of an exception.
  const auto* text = std::get_if<types::TextPart>(&parts[1]);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->text.starts_with("[Image text]\n")) << text->text;
  // Only the first two words are looked for, so a misread later in the line does not fail the
  // test.
  EXPECT_NE(text->text.find("Segmentation fault"), std::string::npos) << text->text;
}

TEST_F(ImageRoute, PhotoGetsTheLocalModelsCaption) {
  start([](config::Config& c) {
    c.image_pipeline.replace_with_text = true;
    // With no OCR engine there is no recognised text to use, which leaves the caption as the only
    // replacement.
    c.image_pipeline.ocr_engine = "none";
    c.image_pipeline.vision_caption_max_tokens = 77;
  });
  local_.push(FakeReply::text(503, "no verdict"));  // the classification
  // The order of the pushes matters: classification asks the local model first, so the caption
  // must be second. The same order makes asked[1] the caption request below.
  local_.push(FakeReply::completion("A blurred photo of a red and green field."));
  const auto parts = forwarded(image_part(ts::data_url("image/jpeg", fixture("photo"))));
  ASSERT_EQ(parts.size(), 3u);
  const auto* text = std::get_if<types::TextPart>(&parts[1]);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "[Image description] A blurred photo of a red and green field.");

  const auto asked = local_.requests();
  ASSERT_EQ(asked.size(), 2u);
  const auto caption = types::read_request(asked[1].body);
  ASSERT_TRUE(caption.has_value());
  // The 77 set above has to arrive in the request to the local model.
  EXPECT_EQ(caption->max_tokens, 77u);
  ASSERT_EQ(caption->messages.size(), 1u);
  const auto* ask = caption->messages[0].content.parts();
  ASSERT_NE(ask, nullptr);
  ASSERT_EQ(ask->size(), 2u);
  // The model sees the scaled image, not the original.
  const auto info = image::inspect(ts::data_url_bytes(image_of((*ask)[1]).url));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, 1024u);
}

TEST_F(ImageRoute, CaptionFailureSendsTheImage) {
  start([](config::Config& c) {
    c.image_pipeline.replace_with_text = true;
    c.image_pipeline.ocr_engine = "none";
  });
  log::Capture cap("quellmir::pipeline=warn");
  const auto parts = forwarded(image_part(ts::data_url("image/jpeg", fixture("photo"))));
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<types::ImagePart>(parts[1]));
  // Falling back still means the scaled image: 1024 wide, not the fixture's 1600.
  EXPECT_EQ(image::inspect(ts::data_url_bytes(image_of(parts[1]).url))->width, 1024u);
  // Nothing was pushed to local_, so classification and caption both get its 503; image_lines()
  // leaves out the warning about the former.
  const auto lines = image_lines(cap);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Image caption failed (message 0 part 1): ")) << lines[0];
}

TEST_F(ImageRoute, SecondTurnIsServedFromTheCache) {
  start();
  log::Capture cap("quellmir::pipeline=debug");
  const std::string url = ts::data_url("image/png", fixture("screenshot"));
  const auto first = forwarded(image_part(url));
  const auto second = forwarded(image_part(url));
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(image_of(first[1]).url, image_of(second[1]).url);
  const auto lines = cap.messages("quellmir::pipeline");
  // Exactly one hit: the first request fills the cache and the second reads it. test_config()
  // turns cache.enabled off, so this cache is expected to work without it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Image from the cache (message 0 part 1)"), 1);

  proxy_.reset();
  start([](config::Config& c) { c.cache.image_hash_cache = false; });
  log::Capture off("quellmir::pipeline=debug");
  // The returned parts are not needed; the log alone shows whether the cache was used, and
  // forwarded() still checks both answers.
  forwarded(image_part(url));
  forwarded(image_part(url));
  const auto uncached = off.messages("quellmir::pipeline");
  EXPECT_EQ(std::count(uncached.begin(), uncached.end(), "Image from the cache (message 0 part 1)"), 0);
}

// A pasted screenshot is several MiB of base64: the chat route takes bodies up to
// server.max-image-request-bytes, far over the 2 MiB of other paths, and refuses larger ones.
TEST_F(ImageRoute, MultiMegabyteImageIsTakenAndABodyOverTheLimitIs413) {
  start();
  // Noise does not compress: about 5 MB of PNG, 6.9 MB as base64.
  const std::string big = ts::magick({"-size", "1500x1150", "xc:", "+noise", "Random", "png:-"});
  // Makes sure the input is really large: 1500 * 1150 pixels at three bytes each are 5,175,000
  // bytes, well above 2 MiB.
  ASSERT_GT(big.size(), 5'000'000u);
  const auto parts = forwarded(image_part(ts::data_url("image/png", big)));
  ASSERT_EQ(parts.size(), 3u);
  const auto info = image::inspect(ts::data_url_bytes(image_of(parts[1]).url));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, 1024u);

  // The default is the limit in force, because neither test_config() nor this start() changes it.
  const std::size_t limit = config::Config{}.server.max_image_request_bytes;
  // One byte over is the smallest body to be refused. Spaces are not valid JSON, but the answer
  // must be about the length, before any parsing.
  const std::string body(limit + 1, ' ');
  http::testing::RawClient client(proxy_->port());
  ASSERT_TRUE(client.connected());
  // The answer may come before the whole body is sent; the send result does not matter.
  client.send(http::testing::post_text("/v1/chat/completions", body, "content-type: application/json\r\n"));
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 413u);
  EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
  // The one request is the image sent earlier; the refused body must not reach the upstream.
  EXPECT_EQ(upstream_.request_count(), 1u);
}

}  // namespace
}  // namespace quellmir::server
