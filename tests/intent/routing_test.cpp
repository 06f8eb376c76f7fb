/*
 * Runs a table of routing settings, intents and confidences through decide_route and compares both
 * the returned Route and the one debug line that goes with it. The cases fix the order of the
 * decision: the category lists come first, then confidence against the threshold, and then the
 * category itself. Each check on decide_route opens a log capture before the call, because the
 * line is read back from there. The log text matters as much as the route, since several rules
 * lead to the same route and only the words in brackets tell them apart.
 */
#include "intent/routing.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/case_name.hpp"

namespace quellmir::intent {
namespace {

// The braces in the body fill RoutingConfig by position, so local, remote, threshold and fallback
// must stay in the order of its fields. The default arguments let a case about list matching leave
// out the confidence settings.
config::RoutingConfig lists(std::vector<std::string> local, std::vector<std::string> remote,
                            float threshold = 0.8f, bool fallback = true) {
  return {std::move(local), std::move(remote), threshold, fallback};
}

// Passes explicit empty lists because a default RoutingConfig is not empty: its lists settle
// Shell, Meta, Architecture and Exploration before confidence is looked at, and would hide the
// rows tested here.
config::RoutingConfig no_lists(float threshold, bool fallback) {
  return lists({}, {}, threshold, fallback);
}

// One row of the table. log_line is the whole message: "SHELL -> LOCAL_ONLY (explicit)" and "SHELL
// -> LOCAL_ONLY (high confidence)" share a route, but the first comes from a list and the second
// from the threshold.
struct RouteCase {
  const char* name;
  config::RoutingConfig routing;
  IntentCategory intent;
  float confidence;
  Route expected;
  const char* log_line;
};

class DecideRoute : public testing::TestWithParam<RouteCase> {};

TEST_P(DecideRoute, RouteAndItsDebugLine) {
  const auto& c = GetParam();
  // The filter lets through debug events of this target only, so events of unrelated targets
  // cannot upset the count of one below.
  log::Capture capture("quellmir::intent=debug");
  const Route route = decide_route(c.routing, {c.intent, c.confidence, "r", std::nullopt});
  EXPECT_EQ(route, c.expected) << route_name(route);
  const auto records = capture.records();
  // Stops the test here when nothing was logged, since records[0] would then read past the end of
  // an empty vector.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].target, "quellmir::intent");
  EXPECT_EQ(records[0].message, c.log_line);
}

// Ordered comparisons with NaN are false. The rows below expect that to count as low confidence
// whether NaN is the confidence or the threshold, and a NaN confidence to be printed as "NaN".
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// With these settings 0.8 for SimpleCode already counts as high, while 0.3 for Unknown is low and
// goes to remote, so the default fallback is on.
const config::RoutingConfig kDefaults{};

INSTANTIATE_TEST_SUITE_P(
    Table, DecideRoute,
    testing::Values(
        // The default lists decide their four categories whatever the confidence.
        RouteCase{"DefaultShellLowConfidence", kDefaults, IntentCategory::Shell, 0.1f,
                  Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
        RouteCase{"DefaultMeta", kDefaults, IntentCategory::Meta, 0.0f, Route::LocalOnly,
                  "Routing: META -> LOCAL_ONLY (explicit)"},
        RouteCase{"DefaultArchitecture", kDefaults, IntentCategory::Architecture, 0.99f,
                  Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY (explicit)"},
        RouteCase{"DefaultExplorationNaN", kDefaults, IntentCategory::Exploration, kNaN,
                  Route::RemoteOnly, "Routing: EXPLORATION -> REMOTE_ONLY (explicit)"},
        RouteCase{"DefaultSimpleCodeAtThreshold", kDefaults, IntentCategory::SimpleCode, 0.8f,
                  Route::LocalThenRemote, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
        RouteCase{"DefaultKeywordFallback", kDefaults, IntentCategory::Unknown, 0.3f,
                  Route::RemoteOnly, "Routing: UNKNOWN (0.3) -> REMOTE_ONLY (low confidence fallback)"},
        // List entries match ignoring ASCII case, without trimming.
        RouteCase{"ListedLowerCase", lists({"shell"}, {}), IntentCategory::Shell, 0.0f,
                  Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
        RouteCase{"BlankOrShortEntryMatchesNothing", lists({" SHELL", "SHEL"}, {"SHELL "}),
                  IntentCategory::Shell, 0.5f, Route::RemoteOnly,
                  "Routing: SHELL (0.5) -> REMOTE_ONLY (low confidence fallback)"},
        RouteCase{"InBothLists", lists({"Debug"}, {"DEBUG"}), IntentCategory::Debug, 0.1f,
                  Route::LocalOnly, "Routing: DEBUG -> LOCAL_ONLY (explicit)"},
        RouteCase{"RemoteListed", lists({"META"}, {"simple_code"}), IntentCategory::SimpleCode,
                  0.95f, Route::RemoteOnly, "Routing: SIMPLE_CODE -> REMOTE_ONLY (explicit)"},
        // Empty lists, threshold 0.8, fallback to remote.
        RouteCase{"DebugAtThreshold", no_lists(0.8f, true), IntentCategory::Debug, 0.8f,
                  Route::LocalThenRemote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
        RouteCase{"DebugBelowThreshold", no_lists(0.8f, true), IntentCategory::Debug, 0.75f,
                  Route::RemoteOnly, "Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"},
        RouteCase{"ShellHigh", no_lists(0.8f, true), IntentCategory::Shell, 0.9f, Route::LocalOnly,
                  "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
        RouteCase{"MetaHigh", no_lists(0.8f, true), IntentCategory::Meta, 0.8f, Route::LocalOnly,
                  "Routing: META -> LOCAL_ONLY (high confidence)"},
        RouteCase{"ReviewHigh", no_lists(0.8f, true), IntentCategory::Review, 0.85f,
                  Route::LocalThenRemote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
        RouteCase{"VisionHigh", no_lists(0.8f, true), IntentCategory::Vision, 0.8f,
                  Route::LocalThenRemote, "Routing: VISION -> LOCAL_THEN_REMOTE"},
        RouteCase{"ArchitectureHigh", no_lists(0.8f, true), IntentCategory::Architecture, 0.9f,
                  Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY"},
        RouteCase{"ExplorationHigh", no_lists(0.8f, true), IntentCategory::Exploration, 1.0f,
                  Route::RemoteOnly, "Routing: EXPLORATION -> REMOTE_ONLY"},
        RouteCase{"UnknownHighToRemote", no_lists(0.8f, true), IntentCategory::Unknown, 0.9f,
                  Route::RemoteOnly, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
        // Zero confidence is low here, and printed as 0.
        RouteCase{"UnknownZeroIsLow", no_lists(0.8f, true), IntentCategory::Unknown, 0.0f,
                  Route::RemoteOnly, "Routing: UNKNOWN (0) -> REMOTE_ONLY (low confidence fallback)"},
        // Threshold 0: zero confidence is high, and UNKNOWN takes its high-confidence row.
        RouteCase{"UnknownZeroAtZeroThreshold", no_lists(0.0f, false), IntentCategory::Unknown,
                  0.0f, Route::LocalThenRemote, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
        RouteCase{"LowStaysLocalWithoutFallback", no_lists(0.8f, false), IntentCategory::Debug,
                  0.5f, Route::LocalThenRemote,
                  "Routing: DEBUG (0.5) -> LOCAL_THEN_REMOTE (low confidence)"},
        RouteCase{"ShellLowWithoutFallback", no_lists(0.9f, false), IntentCategory::Shell, 0.85f,
                  Route::LocalThenRemote,
                  "Routing: SHELL (0.85) -> LOCAL_THEN_REMOTE (low confidence)"},
        // A NaN confidence is low even against a threshold of 0.
        RouteCase{"NaNConfidenceIsLow", no_lists(0.0f, true), IntentCategory::Shell, kNaN,
                  Route::RemoteOnly, "Routing: SHELL (NaN) -> REMOTE_ONLY (low confidence fallback)"},
        // A NaN threshold (it passes validation) makes every confidence low.
        RouteCase{"NaNThreshold", no_lists(kNaN, false), IntentCategory::Debug, 1.0f,
                  Route::LocalThenRemote, "Routing: DEBUG (1) -> LOCAL_THEN_REMOTE (low confidence)"},
        // Model confidences are not clamped: above 1 is high.
        RouteCase{"AboveOneIsHigh", no_lists(1.0f, true), IntentCategory::Shell, 1.5f,
                  Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (high confidence)"}),
    quellmir::testing_support::CaseName());

TEST(DecideRoute, KeywordDefaultIsLowAboveItsConfidence) {
  log::Capture capture("quellmir::intent=debug");
  const IntentClassification fallback{IntentCategory::Unknown, 0.3f, "d", std::nullopt};
  EXPECT_EQ(decide_route(no_lists(0.31f, false), fallback), Route::LocalThenRemote);
  EXPECT_EQ(decide_route(no_lists(0.3f, false), fallback), Route::LocalThenRemote);
  // One capture spans both calls, so the messages are expected in call order.
  EXPECT_EQ(capture.messages("quellmir::intent"),
            (std::vector<std::string>{"Routing: UNKNOWN (0.3) -> LOCAL_THEN_REMOTE (low confidence)",
                                      "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"}));
}

// These names are lower case, unlike the upper case forms in the routing log lines, so neither
// text can stand in for the other. Cached is checked here although no row of the routing table
// yields it.
TEST(RouteName, DisplayForms) {
  EXPECT_EQ(route_name(Route::LocalOnly), "local_only");
  EXPECT_EQ(route_name(Route::LocalThenRemote), "local_then_remote");
  EXPECT_EQ(route_name(Route::RemoteOnly), "remote_only");
  EXPECT_EQ(route_name(Route::Cached), "cached");
}

}  // namespace
}  // namespace quellmir::intent
