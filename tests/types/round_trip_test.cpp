// Realistic request bodies: whatever is accepted is written back in a form that reads
// as the same record and writes as the same bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "types/json.hpp"

namespace quellmir::types {
namespace {

// Runs the JSON request bodies in the fixture directory through read_request and write_request and
// checks that nothing is lost on the way. corpus() loads the fixtures once per test as name and
// body pairs, and expect_round_trip() applies the read, write, read, write chain to one of them.
// The remaining tests look at single members of one fixture, at a padded buffer against a plain
// view, at large and small bodies in turn, and at two threads reading at once.
std::filesystem::path fixture_dir() {
  return std::filesystem::path(QUELLMIR_SOURCE_DIR) / "tests/types/fixtures";
}

// Binary mode keeps line endings as stored, so the bytes match the file. A file that cannot be
// opened gives an empty string rather than an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::pair<std::string, std::string>> corpus() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir())) {
    if (entry.path().extension() == ".json")
      out.emplace_back(entry.path().filename().string(), slurp(entry.path()));
  }
  // Directory order is unspecified; sorting by file name gives the same order on every run.
  std::sort(out.begin(), out.end());
  return out;
}

// The property: read(write(read(B))) == read(B), and writing that again gives the same bytes.
void expect_round_trip(const std::string& name, std::string_view body) {
  SCOPED_TRACE(name);
  const auto first = read_request(body);
  // A failed ASSERT leaves only this helper, so the caller's loop still goes on to the next
  // fixture.
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  const std::string written = write_request(*first);
  const auto second = read_request(written);
  ASSERT_TRUE(second.has_value()) << second.error().debug() << "\n" << written;
  EXPECT_EQ(*second, *first);
  // The second writing is compared with the first and not with the body, whose spacing and number
  // forms may differ: 0.123456789 comes back as 0.12345679.
  EXPECT_EQ(write_request(*second), written);
}

TEST(RoundTrip, FixtureCorpus) {
  const auto bodies = corpus();
  // Without this, an empty corpus would let the loop below pass without checking anything.
  ASSERT_GE(bodies.size(), 4u);
  for (const auto& [name, body] : bodies) expect_round_trip(name, body);
}

TEST(RoundTrip, FixtureContentSurvives) {
  const auto r = read_request(slurp(fixture_dir() / "multilingual.json"));
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->model, "mistral-large-latest");
  ASSERT_EQ(r->messages.size(), 4u);
  EXPECT_EQ(content_text(r->messages[1].content),
            "\xCE\x9A\xCE\xAC\xCE\xBD\xCE\xB5 \xCE\xBC\xCE\xB9\xCE\xB1 "
            "\xCF\x83\xCF\x8D\xCE\xBD\xCE\xBF\xCF\x88\xCE\xB7: "
            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9"
            "\xE3\x83\x88\xE3\x82\x82"
            "\xE5\x90\xAB\xE3\x82\x80 \xF0\x9F\x98\x80 \xF0\x9F\x9A\x80\ttab\r\nline");
  EXPECT_EQ(r->temperature, 0.123456789f);
  EXPECT_EQ(r->stop, Stop(std::vector<std::string>{"\n\n###", "</answer>"}));
  const std::string written = write_request(*r);
  // Floats are written with just enough digits to read back as the same float, so 0.1 does not
  // turn into 0.100000001.
  EXPECT_NE(written.find(R"("temperature":0.12345679,"top_p":0.1,)"), std::string::npos) << written;
  // The schema keeps its members as written, the repeated "type" included; members the
  // request record does not define are kept after its own.
  EXPECT_NE(written.find(R"("parameters":{"type":"object","properties":{"max":{"type":"number",)"
                         R"("exclusiveMinimum":0.5,"maximum":1e3},"lang":)"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("required":["lang"],"type":"object"})"), std::string::npos) << written;
  // The seed is ten times 2^64 and fits no 64-bit integer, so its digits must be carried over as
  // text.
  EXPECT_NE(written.find(R"("seed":184467440737095516160)"), std::string::npos) << written;
  // Checks only that these members are still there, not their values.
  for (const char* kept : {"\"seed\"", "\"n\"", "response_format", "logit_bias"}) {
    EXPECT_NE(written.find(kept), std::string::npos) << kept;
  }
}

TEST(RoundTrip, InPlaceReadMatchesCopiedRead) {
  for (const auto& [name, body] : corpus()) {
    SCOPED_TRACE(name);
    std::string padded;
    padded.reserve(body.size() + kReadPadding);
    padded = body;
    // Copy assignment is not promised to keep the reserved capacity, so the spare room is checked
    // before the read relies on it.
    ASSERT_GE(padded.capacity(), padded.size() + kReadPadding);
    const auto in_place = read_request(padded);
    const auto copied = read_request(std::string_view(body));
    ASSERT_TRUE(in_place.has_value() && copied.has_value());
    EXPECT_EQ(*in_place, *copied);
  }
}

TEST(RoundTrip, LargeBodiesOneAfterAnother) {
  // Bodies above the size whose parser memory a thread keeps, interleaved with small ones.
  ChatCompletionRequest big;
  big.model = "m";
  // Six texts of 1048576 characters, each of a different letter, so that a mixed-up message shows
  // in the comparison.
  for (int i = 0; i < 6; ++i)
    big.messages.push_back(text_message(Role::User, std::string(1 << 20, 'a' + i)));
  const std::string big_body = write_request(big);
  ASSERT_GT(big_body.size(), std::size_t{5} << 20);
  const std::string small_body = slurp(fixture_dir() / "minimal.json");
  // Several rounds make a small body follow a large one and a large one follow a small one.
  for (int round = 0; round < 3; ++round) {
    const auto b = read_request(big_body);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, big);
    const auto s = read_request(small_body);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->messages.size(), 1u);
  }
}

TEST(RoundTrip, ThreadsReadIndependently) {
  const auto bodies = corpus();
  std::vector<ChatCompletionRequest> expected;
  // The expected records are read on one thread, before the others start.
  for (const auto& [name, body] : bodies) expected.push_back(*read_request(body));
  std::atomic<int> mismatches{0};
  // Offsets 0 and 1 keep the threads on neighbouring bodies: with four bodies one goes 0, 1, 2, 3,
  // 0 and the other 1, 2, 3, 0, 1. A failed read, a differing record and a scan_usage that finds
  // nothing each add to the shared count, which is atomic because both threads write it.
  const auto work = [&](std::size_t offset) {
    for (int round = 0; round < 200; ++round) {
      const std::size_t k = (offset + static_cast<std::size_t>(round)) % bodies.size();
      const auto r = read_request(bodies[k].second);
      if (!r || *r != expected[k]) ++mismatches;
      if (!scan_usage(bodies[k].second)) ++mismatches;
    }
  };
  std::thread a(work, 0);
  std::thread b(work, 1);
  // Both joins must come before the count is read and before the locals that work captures by
  // reference go away.
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace quellmir::types
