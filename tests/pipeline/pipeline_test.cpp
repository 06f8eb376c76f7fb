// The pipeline driver against the fake local model: which verdict is used, the fallback,
// what each route returns, the suggested commands, the image stage, the log lines, and
// many calls at once on one pipeline.

#include "pipeline/pipeline.hpp"

#include <cmath>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "pipeline/compression.hpp"
#include "pipeline/verdict_text.hpp"
#include "support/case_name.hpp"
#include "support/fake_openai.hpp"
#include "support/runtime.hpp"
#include "types/json.hpp"

namespace quellmir::pipeline {
namespace {

using namespace std::chrono_literals;
using intent::IntentCategory;
using intent::IntentClassification;
using intent::Route;
using test_text::verdict_text;
using testing_support::FakeOpenAi;
using testing_support::Reply;
using testing_support::Runtime;
using types::ChatMessage;
using types::Role;
using types::text_message;

using Outcome = std::expected<PipelineResult, error::ProxyError>;

constexpr std::string_view kTarget = "quellmir::pipeline";

// Everything but the endpoint and timeout keeps its default, and several expectations rest on
// those defaults, such as remote_only for an unsure DEBUG verdict and local_only for SHELL and
// META.
config::Config config_for(const FakeOpenAi& fake) {
  config::Config c;
  c.llm.endpoint = fake.url();
  c.llm.timeout_secs = 2;
  return c;
}

Pipeline make(Runtime& rt, const config::Config& c) {
  auto p = Pipeline::create(http::Executors(rt.executor()), c);
  if (!p) throw std::runtime_error(p.error().display());
  return std::move(*p);
}

// Turns an error into an exception, so a test that uses it needs no check of its own. A failed
// model call does not end up here, because the pipeline answers it with the keyword classifier's
// verdict.
PipelineResult run(Runtime& rt, const Pipeline& p, std::vector<ChatMessage> messages,
                   std::vector<types::ImageUrl> images = {}) {
  Outcome out = rt.run(p.process(std::move(messages), std::move(images)), 10s);
  if (!out) throw std::runtime_error("pipeline failed: " + out.error().display());
  return std::move(*out);
}

Reply verdict(std::string_view json) { return Reply::completion(json); }

// Numbers from 1 and ends each line with a line feed: ("x", 2) gives "x 1\nx 2\n". The count lets
// a test make a message long enough to be cut.
std::string numbered_lines(std::string_view head, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("{} {}\n", head, i);
  return out;
}

// Checks that the last pipeline line is the summary for `intent` and `route`, and returns
// the pipeline lines before it.
std::vector<std::string> lines_before_summary(const log::Capture& cap, std::string_view intent,
                                              std::string_view route) {
  std::vector<std::string> lines = cap.messages(kTarget);
  if (lines.empty()) {
    // The fatal ASSERT macros cannot be used in a function that returns a value, so the failure is
    // recorded and the early return keeps back() off an empty vector.
    ADD_FAILURE() << "no pipeline lines";
    return lines;
  }
  const std::string last = lines.back();
  lines.pop_back();
  // The duration differs from run to run, so the fixed head and tail are matched and only the
  // digits between them are left open.
  constexpr std::string_view kHead = "Pipeline completed in ";
  const std::string tail = fmt::format("ms, intent={}, route={}", intent, route);
  std::string_view rest(last);
  bool ok = rest.starts_with(kHead) && rest.ends_with(tail);
  if (ok) {
    // No end of the head is also a start of the tail, so the two cannot overlap and the length
    // cannot wrap below zero. From "Pipeline completed in 12ms, intent=DEBUG, route=remote_only"
    // this leaves "12".
    rest = rest.substr(kHead.size(), rest.size() - kHead.size() - tail.size());
    ok = !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
  }
  EXPECT_TRUE(ok) << "last pipeline line: " << last;
  return lines;
}

std::size_t warnings(const log::Capture& cap) {
  std::size_t n = 0;
  for (const auto& r : cap.records()) n += r.level == log::Level::Warn;
  return n;
}

TEST(Pipeline, ModelVerdictIsUsedWhateverItsConfidence) {
  Runtime rt;
  FakeOpenAi fake;
  fake.push(verdict(R"({"intent":"DEBUG","confidence":0.3,"reasoning":"trace","sub_intent":"crash"})"));
  const config::Config cfg = config_for(fake);
  const Pipeline p = make(rt, cfg);
  // The keyword classifier would call this SHELL; the model's word counts.
  const std::vector<ChatMessage> input = {
      text_message(Role::System, "You are helpful."),
      text_message(Role::User, numbered_lines("[INFO] list the files, line", 60)),
      text_message(Role::Assistant, numbered_lines("answer", 30)),
  };
  // Both targets are captured, otherwise the check for no quellmir::llm lines would pass without
  // testing anything.
  log::Capture cap("quellmir::pipeline=trace,quellmir::llm=trace");
  const PipelineResult r = run(rt, p, input);

  EXPECT_EQ(verdict_text(r.classification), R"(DEBUG 0.3 "trace" sub="crash")");
  EXPECT_EQ(r.route, Route::RemoteOnly);  // low confidence, default fallback to remote
  EXPECT_FALSE(r.is_local);
  EXPECT_TRUE(r.local_commands.empty());
  EXPECT_TRUE(r.images.empty());
  // Runs the same function with the same settings, so this checks that the pipeline applies the
  // compression, not what the compression does; the notice looked for below pins the actual cut.
  EXPECT_EQ(r.messages, compress_context(cfg.text_compression, input));
  ASSERT_EQ(r.messages.size(), 3u);
  // The user message has 60 log lines and the notice reports 10 cut, which leaves 50. The
  // assistant's 30 lines come through as they were.
  EXPECT_NE(r.messages[1].content.text()->find("\n[\u2026 10 lines of the log cut \u2026]\n"), std::string::npos);
  EXPECT_EQ(r.messages[2], input[2]);

  EXPECT_EQ(lines_before_summary(cap, "DEBUG", "remote_only"),
            (std::vector<std::string>{"Stage 1: Intent Classification",
                                      "Stage 2-4: Context Compression & Prompt Engineering"}));
  EXPECT_EQ(warnings(cap), 0u);
  EXPECT_TRUE(cap.messages("quellmir::llm").empty());
  EXPECT_EQ(fake.request_count(), 1u);
}

// A failing model call and what the log must show between the first and the last line.
struct FallbackCase {
  const char* name;
  std::optional<Reply> reply;          // nullopt: nothing listens at the endpoint
  std::optional<std::string> llm_line;  // the model client's ERROR line, if any
  std::string error_display;            // the error as the WARN line shows it
};

const std::string kDeadEndpoint = "http://127.0.0.1:1/v1/chat/completions";

std::vector<FallbackCase> fallback_cases() {
  // The prose names SHELL but holds no JSON, so the SHELL verdict expected later has to come from
  // the keyword classifier, not from this answer.
  const std::string prose = "It is a SHELL request.";
  // In the first two cases the call itself fails and the model client logs a line, so llm_line is
  // set; in the other two an answer arrives but cannot be read, and the client stays silent. The
  // prefix of error_display follows the kind of error: HTTP, LLM or intent.
  return {
      {"ModelUnreachable", std::nullopt, "LLM request error: error sending request for url (" + kDeadEndpoint + ")",
       "HTTP request error: error sending request for url (" + kDeadEndpoint + ")"},
      {"ErrorStatus", Reply::text(503, "busy"), "LLM request failed: 503 Service Unavailable - busy",
       "LLM inference error: Request failed with status 503 Service Unavailable: busy"},
      {"AnswerWithoutJson", verdict(prose), std::nullopt,
       "Intent classification error: Failed to parse intent classification: " +
           types::parse_json(prose).error().display()},
      {"FencedObjectHoldingAnArray", verdict("```json\n{\"intent\": \"DEBUG\", \"tags\": [1]}\n```"), std::nullopt,
       "Intent classification error: Failed to parse intent classification: " +
           types::parse_json("[1]}\n").error().display()},
  };
}

class PipelineFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(PipelineFallback, KeywordClassifierTakesOver) {
  const auto& c = GetParam();
  Runtime rt;
  FakeOpenAi fake;
  config::Config cfg = config_for(fake);
  if (c.reply) {
    fake.push(*c.reply);
  } else {
    // Must happen before make, which builds the pipeline from cfg. The fake still runs but gets no
    // request.
    cfg.llm.endpoint = kDeadEndpoint;
  }
  const Pipeline p = make(rt, cfg);
  // The message has to match the keyword classifier's shell words and, for the suggested ls, a
  // listing word plus src. The 30 extra lines must survive, since a local route hands back the
  // conversation uncut.
  const std::vector<ChatMessage> input = {text_message(Role::User, "Please LIST the files in src\n" + numbered_lines("x", 30))};
  log::Capture cap("quellmir::pipeline=trace,quellmir::llm=trace");
  const PipelineResult r = run(rt, p, input);

  EXPECT_EQ(verdict_text(r.classification), R"(SHELL 0.8 "Matched shell-related keywords" sub=-)");
  EXPECT_EQ(r.route, Route::LocalOnly);
  EXPECT_TRUE(r.is_local);
  EXPECT_EQ(r.messages, input);
  EXPECT_EQ(r.local_commands, (std::vector<LocalCommand>{{"ls", {"-la", "src"}}}));

  // Built in the order the lines are logged: the stage, then the client's own ERROR if there is
  // one, then the pipeline's WARN.
  std::vector<std::string> expected = {"Stage 1: Intent Classification"};
  if (c.llm_line) expected.push_back(*c.llm_line);
  expected.push_back("LLM classification failed: " + c.error_display + ", falling back to fast classifier");
  std::vector<std::string> seen;
  std::vector<log::Level> levels;
  for (const auto& rec : cap.records()) {
    seen.push_back(rec.message);
    levels.push_back(rec.level);
  }
  // The one extra line is the summary, whose duration varies; it is dropped here and checked at
  // the end by lines_before_summary. With status 503 that means four lines against three expected.
  // The assertion also protects pop_back and the indexing of levels.
  ASSERT_EQ(seen.size(), expected.size() + 1) << ::testing::PrintToString(seen);
  seen.pop_back();
  EXPECT_EQ(seen, expected);
  // The WARN is the last expected line: index 2 when the client logged one before it, otherwise 1.
  EXPECT_EQ(levels[expected.size() - 1], log::Level::Warn);
  if (c.llm_line) {
    EXPECT_EQ(levels[1], log::Level::Error);
  }
  lines_before_summary(cap, "SHELL", "local_only");
}

INSTANTIATE_TEST_SUITE_P(ModelFailures, PipelineFallback, ::testing::ValuesIn(fallback_cases()),
                         testing_support::CaseName{});

TEST(Pipeline, WithoutAUserMessageTheModelIsNotAskedAndThereIsNoFallback) {
  Runtime rt;
  FakeOpenAi fake;
  const Pipeline p = make(rt, config_for(fake));
  ChatMessage empty_parts;
  // An empty part list counts as no user message, and the older user text before it must not be
  // picked up instead. The role is left at its default, which acts as the user's here.
  empty_parts.content.value = std::vector<types::ContentPart>{};
  const std::vector<std::vector<ChatMessage>> conversations = {
      {text_message(Role::System, "s"), text_message(Role::Assistant, "list the files")},
      // Only the latest user message counts.
      {text_message(Role::User, "list the files"), empty_parts},
  };
  for (const auto& input : conversations) {
    // Made anew for each conversation, so lines from the one before do not reach the exact
    // comparison below.
    log::Capture cap("quellmir::pipeline=trace,quellmir::llm=trace");
    const PipelineResult r = run(rt, p, input);
    EXPECT_EQ(verdict_text(r.classification), R"(UNKNOWN 0 "No user message found" sub=-)");
    EXPECT_EQ(r.route, Route::RemoteOnly);
    EXPECT_TRUE(r.local_commands.empty());
    EXPECT_EQ(r.messages, compress_context(config::TextCompressionConfig{}, input));
    EXPECT_EQ(lines_before_summary(cap, "UNKNOWN", "remote_only"),
              (std::vector<std::string>{"Stage 1: Intent Classification",
                                        "Stage 2-4: Context Compression & Prompt Engineering"}));
    EXPECT_EQ(warnings(cap), 0u);
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

// Requests routed local-only: the verdict, the routing and tool settings, the text, and
// the commands that must be suggested.
struct LocalCase {
  const char* name;
  std::string answer;
  bool simple_code_local;
  bool tools_enabled;
  std::string text;
  std::vector<LocalCommand> commands;
  std::string_view intent;
};

const LocalCommand kListSrc{"ls", {"-la", "src"}};
const LocalCommand kListTests{"ls", {"-la", "tests"}};
const LocalCommand kFindFiles{"find", {".", "-type", "f"}};

// SHELL gets commands at a confidence as low as 0.4, whereas SIMPLE_CODE must be above 0.8: with
// the same text, 0.8 gives none and 0.85 gives both. META is answered locally but gets no command,
// however well the text fits.
std::vector<LocalCase> local_cases() {
  return {
      {"ShellListsSrc", R"({"intent":"SHELL","confidence":0.4})", false, true, "Please list everything in src",
       {kListSrc}, "SHELL"},
      {"ShellCountsFiles", R"({"intent":"SHELL","confidence":0.9})", false, true, "how many files are in tests?",
       {kFindFiles}, "SHELL"},
      {"SimpleCodeAtThresholdGetsNone", R"({"intent":"SIMPLE_CODE","confidence":0.8})", true, true,
       "show the src folder and count files", {}, "SIMPLE_CODE"},
      {"SimpleCodeAboveThresholdGetsBoth", R"({"intent":"SIMPLE_CODE","confidence":0.85})", true, true,
       "show the src folder and count files", {kListSrc, kFindFiles}, "SIMPLE_CODE"},
      {"MetaGetsNone", R"({"intent":"META","confidence":0.99})", false, true, "list src and count files", {}, "META"},
      {"ToolsDisabledGetsNone", R"({"intent":"SHELL","confidence":0.9})", false, false,
       "list src and count files", {}, "SHELL"},
  };
}

class PipelineLocal : public ::testing::TestWithParam<LocalCase> {};

TEST_P(PipelineLocal, SuggestsCommandsAndKeepsTheConversation) {
  const auto& c = GetParam();
  Runtime rt;
  FakeOpenAi fake;
  fake.push(verdict(c.answer));
  config::Config cfg = config_for(fake);
  // Replaces the whole list, so SHELL and META are named again. The lower-case entry must match
  // the intent logged as SIMPLE_CODE, so the comparison ignores case.
  if (c.simple_code_local) cfg.routing.local_only_intents = {"SHELL", "META", "simple_code"};
  cfg.tool_execution.enabled = c.tools_enabled;
  const Pipeline p = make(rt, cfg);
  const std::vector<ChatMessage> input = {text_message(Role::User, numbered_lines("earlier", 40)),
                                          text_message(Role::Assistant, "ok"), text_message(Role::User, c.text)};
  log::Capture cap("quellmir::pipeline=trace");
  const PipelineResult r = run(rt, p, input);

  EXPECT_EQ(r.route, Route::LocalOnly);
  EXPECT_TRUE(r.is_local);
  EXPECT_EQ(r.local_commands, c.commands);
  EXPECT_EQ(r.messages, input);  // nothing cut for a local answer
  // No "Stage 2-4" line is expected, because the compression stage is skipped for a local-only
  // route.
  EXPECT_EQ(lines_before_summary(cap, c.intent, "local_only"),
            std::vector<std::string>{"Stage 1: Intent Classification"});
}

INSTANTIATE_TEST_SUITE_P(Routes, PipelineLocal, ::testing::ValuesIn(local_cases()), testing_support::CaseName{});

// The tool-execution lists on a SHELL request that calls for both rules: a program that is
// not allowed is not suggested; an allowed one that needs confirmation is logged as such.
struct ToolListCase {
  const char* name;
  std::vector<std::string> allowed;
  std::vector<std::string> confirm;
  std::vector<LocalCommand> commands;
  std::vector<std::string> confirmations;
};

class PipelineToolLists : public ::testing::TestWithParam<ToolListCase> {};

TEST_P(PipelineToolLists, FilterAndConfirm) {
  const auto& c = GetParam();
  Runtime rt;
  FakeOpenAi fake;
  fake.push(verdict(R"({"intent":"SHELL","confidence":0.9})"));
  config::Config cfg = config_for(fake);
  cfg.tool_execution.allowed_commands = c.allowed;
  cfg.tool_execution.require_confirmation_for = c.confirm;
  const Pipeline p = make(rt, cfg);
  log::Capture cap("quellmir::pipeline=info");
  const PipelineResult r = run(rt, p, {text_message(Role::User, "list src and count the files")});

  EXPECT_EQ(r.local_commands, c.commands);
  std::vector<std::string> confirmations;
  for (const auto& m : cap.messages(kTarget)) {
    // The stage and summary lines share this target, so the confirmations are picked out by their
    // opening words.
    if (m.starts_with("Suggested command")) confirmations.push_back(m);
  }
  EXPECT_EQ(confirmations, c.confirmations);
}

// An empty allow list permits nothing rather than everything. The order of the allow list does not
// matter: {"find", "ls"} still gives ls first, because the suggestions follow the order of the
// rules. In the first case rm needs confirmation but is not suggested, so no confirmation is
// logged.
INSTANTIATE_TEST_SUITE_P(
    Lists, PipelineToolLists,
    ::testing::Values(
        ToolListCase{"DefaultsAllowBoth", config::ToolExecutionConfig{}.allowed_commands, {"rm"},
                     {kListSrc, kFindFiles}, {}},
        ToolListCase{"FindNotAllowed", {"ls", "git"}, {}, {kListSrc}, {}},
        ToolListCase{"NothingAllowed", {}, {}, {}, {}},
        ToolListCase{"LsNeedsConfirmation", {"find", "ls"}, {"ls"}, {kListSrc, kFindFiles},
                     {"Suggested command needs confirmation: ls -la src"}},
        // Not allowed wins: the command is not suggested, so there is nothing to confirm.
        ToolListCase{"ConfirmButNotAllowed", {"ls"}, {"find"}, {kListSrc}, {}}),
    testing_support::CaseName{});

struct SuggestCase {
  const char* name;
  IntentClassification verdict;
  std::vector<ChatMessage> messages;
  std::vector<LocalCommand> commands;
};

// The low confidence shows that a SHELL verdict has no threshold to pass before commands are
// suggested.
IntentClassification shell() { return {IntentCategory::Shell, 0.1f, "", std::nullopt}; }

ChatMessage parts(std::vector<types::ContentPart> p) {
  ChatMessage m;
  m.content.value = std::move(p);
  return m;
}

std::vector<SuggestCase> suggest_cases() {
  const auto user = [](std::string t) { return text_message(Role::User, std::move(t)); };
  // The next float above 0.8f, the smallest step that must pass a strict comparison. The
  // comparison has to be made in float: 0.8f widened to double is about 0.80000001, so against a
  // double 0.8 the case exactly at the threshold would pass too.
  const float just_above = std::nextafter(0.8f, 1.0f);
  // A listing needs both a listing phrase and a target, src being preferred to test; with no
  // target there is no command. Counting needs a mention of files, so "how many lines in src?"
  // gives nothing. Text parts are read together, so "List" and "SRC" on either side of an image
  // still match, while words in an image URL do not count.
  return {
      {"UpperCaseIsLowered", shell(), {user("SHOW ME SRC")}, {kListSrc}},
      {"TestWhenNoSrc", shell(), {user("what's in the test folder")}, {kListTests}},
      {"SrcWinsOverTest", shell(), {user("list tests and src")}, {kListSrc}},
      {"ListingWithoutTarget", shell(), {user("what's in here?")}, {}},
      {"ListingFirstThenCounting", shell(), {user("count the files, then show src")}, {kListSrc, kFindFiles}},
      {"CountingNeedsFile", shell(), {user("how many lines in src?")}, {}},
      {"OnlyTheLatestUserMessage", shell(), {user("list src"), user("thanks"), text_message(Role::Assistant, "list src")},
       {}},
      {"NoUserMessage", shell(), {text_message(Role::System, "list src")}, {}},
      {"PartsJoinedImagesIgnored",
       shell(),
       {parts({types::TextPart{"List"}, types::ImagePart{{"https://x/src/a.png", std::nullopt}}, types::TextPart{"SRC"}})},
       {kListSrc}},
      {"ImageUrlIsNotSearched", shell(), {parts({types::ImagePart{{"https://x/list/src.png", std::nullopt}}})}, {}},
      {"SimpleCodeJustAboveThreshold", {IntentCategory::SimpleCode, just_above, "", std::nullopt}, {user("list src")},
       {kListSrc}},
      {"SimpleCodeAtThreshold", {IntentCategory::SimpleCode, 0.8f, "", std::nullopt}, {user("list src")}, {}},
      {"DebugGetsNone", {IntentCategory::Debug, 1.0f, "", std::nullopt}, {user("list src")}, {}},
  };
}

class SuggestCommands : public ::testing::TestWithParam<SuggestCase> {};

TEST_P(SuggestCommands, ListingThenCountingRule) {
  const auto& c = GetParam();
  config::ToolExecutionConfig tools;
  EXPECT_EQ(suggest_local_commands(tools, c.verdict, c.messages), c.commands);
  // The same verdict and text with the tools switched off, so the switch is tested even where
  // commands were expected just before.
  tools.enabled = false;
  EXPECT_TRUE(suggest_local_commands(tools, c.verdict, c.messages).empty());
}

INSTANTIATE_TEST_SUITE_P(Texts, SuggestCommands, ::testing::ValuesIn(suggest_cases()), testing_support::CaseName{});

struct ImageCase {
  const char* name;
  bool enabled;
  std::vector<types::ImageUrl> images;
  bool stage_runs;
};

std::vector<ImageCase> image_cases() {
  const std::vector<types::ImageUrl> two = {{"https://x/static/Logo.PNG", std::nullopt},
                                            {"https://x/shots/Crash.png", "high"}};
  return {
      {"EnabledWithImages", true, two, true},
      {"Disabled", false, two, false},
      {"EnabledWithoutImages", true, {}, false},
  };
}

class PipelineImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(PipelineImages, StageRunsOnlyWhenEnabledAndGivenImages) {
  const auto& c = GetParam();
  Runtime rt;
  FakeOpenAi fake;
  fake.push(verdict(R"({"intent":"VISION","confidence":0.9})"));
  config::Config cfg = config_for(fake);
  cfg.image_pipeline.enabled = c.enabled;
  const Pipeline p = make(rt, cfg);
  log::Capture cap("quellmir::pipeline=trace");
  const PipelineResult r = run(rt, p, {text_message(Role::User, "what is wrong in this screenshot?")}, c.images);

  EXPECT_EQ(r.route, Route::LocalThenRemote);
  std::vector<std::string> expected = {"Stage 1: Intent Classification",
                                       "Stage 2-4: Context Compression & Prompt Engineering"};
  // The image stage comes after compression and reports the number given, 2 here. Results keep the
  // order of the input, and the source URL its letter case.
  if (c.stage_runs) {
    expected.push_back(fmt::format("Stage 5-8: Image Processing ({} images)", c.images.size()));
    ASSERT_EQ(r.images.size(), 2u);
    EXPECT_EQ(r.images[0].source_url, "https://x/static/Logo.PNG");
    EXPECT_EQ(r.images[0].decision, ImageDecision::Dropped);
    EXPECT_EQ(r.images[1].decision, ImageDecision::Compressed);
    EXPECT_EQ(r.images[1].compressed_url, "https://x/shots/Crash.png");
  } else {
    // A skipped stage returns no entry at all, even for images that were passed in.
    EXPECT_TRUE(r.images.empty());
  }
  EXPECT_EQ(lines_before_summary(cap, "VISION", "local_then_remote"), expected);
}

INSTANTIATE_TEST_SUITE_P(Settings, PipelineImages, ::testing::ValuesIn(image_cases()), testing_support::CaseName{});

// Takes its arguments by value because a coroutine started with co_spawn outlives the call
// expression; references to the temporary message list would dangle. The optional provides a
// default-made value that asio can hand over beside an exception.
boost::asio::awaitable<std::optional<Outcome>> process_call(Pipeline p, std::vector<ChatMessage> messages) {
  co_return co_await p.process(std::move(messages), {});
}

TEST(Pipeline, ManyCallsAtOnceOnOnePipeline) {
  Runtime rt(2);
  // The delayed answer keeps every call waiting on the model at the same time.
  FakeOpenAi fake(verdict(R"({"intent":"ARCHITECTURE","confidence":0.9})").with_head_delay(100ms));
  config::Config cfg = config_for(fake);
  cfg.llm.max_concurrent_calls = 0;  // every call goes to the model at once
  const Pipeline p = make(rt, cfg);
  log::Capture cap("quellmir::pipeline=info");

  constexpr int kCalls = 12;
  std::vector<std::string> texts;
  std::vector<std::future<std::optional<Outcome>>> futures;
  // Lengths run from 51 to 62 lines and each text names its call, so a result delivered to the
  // wrong call cannot go unnoticed.
  for (int i = 0; i < kCalls; ++i) {
    texts.push_back(numbered_lines(fmt::format("[INFO] call {} line", i), 51 + i));
    futures.push_back(boost::asio::co_spawn(rt.io(), process_call(p, {text_message(Role::User, texts.back())}),
                                            boost::asio::use_future));
  }
  for (int i = 0; i < kCalls; ++i) {
    // A bounded wait makes a stuck call fail the test, where get() alone would block for good.
    ASSERT_EQ(futures[i].wait_for(10s), std::future_status::ready) << "call " << i;
    const std::optional<Outcome> out = futures[i].get();
    ASSERT_TRUE(out && out->has_value()) << "call " << i;
    const PipelineResult& r = **out;
    EXPECT_EQ(r.classification.intent, IntentCategory::Architecture);
    EXPECT_EQ(r.route, Route::RemoteOnly);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(*r.messages[0].content.text(), compress_text(config::TextCompressionConfig{}, texts[i]).value())
        << "call " << i;
  }
  EXPECT_EQ(fake.request_count(), static_cast<std::size_t>(kCalls));
  EXPECT_GT(fake.connections(), 1u);  // the calls overlapped
  // Lines of the calls can interleave, so lines_before_summary does not apply; counting the
  // summaries checks for one per call.
  std::size_t summaries = 0;
  for (const auto& m : cap.messages(kTarget)) summaries += m.starts_with("Pipeline completed in ");
  EXPECT_EQ(summaries, static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace quellmir::pipeline
