// quellmir --clear-cache run as a child process: it empties the store the configuration
// names and ends, without serving.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/store.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace quellmir {
namespace {

using namespace std::chrono_literals;
using testing_support::SpawnOptions;
using testing_support::Subprocess;

class ClearCache : public ::testing::Test {
 protected:
  ClearCache() { dir_.mkdir("home"); }

  // Runs quellmir with `args` in the temporary folder; the exit code, -1 when it hangs.
  int run(std::vector<std::string> args) {
    process_ = std::make_unique<Subprocess>(
        QUELLMIR_BINARY, SpawnOptions{.args = std::move(args),
                                      .env = {{"HOME", (dir_.path() / "home").string()}, {"NO_COLOR", "1"}},
                                      .cwd = dir_.path()});
    const auto status = process_->wait(30s);
    if (!status || !status->code) return -1;
    return *status->code;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<Subprocess> process_;
};

TEST_F(ClearCache, EmptiesTheConfiguredStoreAndExits) {
  // Were it to go on serving, it would not end: the bounded wait catches that.
  dir_.write("q.yaml", "server:\n  bind: \"127.0.0.1:0\"\ncache:\n  cache-dir: \"answers\"\n");
  const auto folder = dir_.path() / "answers";
  {
    auto store = cache::Store::open(cache::StoreOptions{.dir = folder, .now = {}});
    ASSERT_TRUE(store.has_value()) << store.error();
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE((*store)->put(cache::sha256(std::to_string(i)),
                                cache::Entry{.content_type = "application/json", .body = std::string(1000, 'x'), .stream = false}));
    }
    ASSERT_TRUE((*store)->flush());
  }
  EXPECT_EQ(run({"--clear-cache", "-c", "q.yaml"}), 0) << process_->err();
  EXPECT_NE(process_->out().find("answers.sqlite3"), std::string::npos) << process_->out();
  auto store = cache::Store::open(cache::StoreOptions{.dir = folder, .now = {}});
  ASSERT_TRUE(store.has_value());
  for (int i = 0; i < 20; ++i) EXPECT_FALSE((*store)->find(cache::sha256(std::to_string(i))).has_value());
}

TEST_F(ClearCache, ABrokenStoreFailsWithOneErrorLine) {
  dir_.write("q.yaml", "cache:\n  cache-dir: \"answers\"\n");
  dir_.write("answers/answers.sqlite3", std::string(4096, 'x'));
  EXPECT_EQ(run({"--clear-cache", "-c", "q.yaml"}), 1);
  EXPECT_TRUE(process_->err().starts_with("Error: Cache(")) << process_->err();
}

}  // namespace
}  // namespace quellmir
