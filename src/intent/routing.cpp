/*
 * Maps a classification to the place that answers the request. decide_route tries the configured
 * name lists, then the intent itself when its confidence is high enough, and last a fallback; the
 * first step that applies logs its reason and returns. Nothing is stored between calls.
 */
#include "intent/routing.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "text/case_map.hpp"
#include "text/format.hpp"

namespace quellmir::intent {
namespace {

constexpr std::string_view kTarget = "quellmir::intent";

// An empty list matches nothing, so an unset list leaves the decision to the later steps.
bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return text::ascii_iequals(n, name); });
}

}  // namespace

std::string_view route_name(Route route) noexcept {
  switch (route) {
    case Route::LocalOnly: return "local_only";
    case Route::LocalThenRemote: return "local_then_remote";
    case Route::RemoteOnly: return "remote_only";
    case Route::Cached: return "cached";
  }
  // Reached only by a value that is none of the enumerators.
  return "cached";
}

Route decide_route(const config::RoutingConfig& routing, const IntentClassification& c) {
  const std::string_view name = category_name(c.intent);

  // The lists come before the confidence test, so a listed intent is routed this way even at
  // confidence 0.0. A name in both lists goes local, because this test runs first.
  if (listed(routing.local_only_intents, name)) {
    QLOG_DEBUG(kTarget, "Routing: {} -> LOCAL_ONLY (explicit)", name);
    return Route::LocalOnly;
  }
  if (listed(routing.remote_only_intents, name)) {
    QLOG_DEBUG(kTarget, "Routing: {} -> REMOTE_ONLY (explicit)", name);
    return Route::RemoteOnly;
  }

  // A NaN on either side fails the comparison and counts as low confidence.
  if (c.confidence >= routing.confidence_threshold) {
    // The threshold is inclusive: 0.5 against 0.5 gets here. A value outside the enumerators
    // leaves the switch and ends in the fallback below.
    switch (c.intent) {
      case IntentCategory::Shell:
      case IntentCategory::Meta:
        QLOG_DEBUG(kTarget, "Routing: {} -> LOCAL_ONLY (high confidence)", name);
        return Route::LocalOnly;
      case IntentCategory::SimpleCode:
      case IntentCategory::Debug:
      case IntentCategory::Review:
      case IntentCategory::Vision:
        QLOG_DEBUG(kTarget, "Routing: {} -> LOCAL_THEN_REMOTE", name);
        return Route::LocalThenRemote;
      case IntentCategory::Architecture:
      case IntentCategory::Exploration:
        QLOG_DEBUG(kTarget, "Routing: {} -> REMOTE_ONLY", name);
        return Route::RemoteOnly;
      case IntentCategory::Unknown:
        if (routing.uncertain_fallback_to_remote) {
          QLOG_DEBUG(kTarget, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
          return Route::RemoteOnly;
        }
        QLOG_DEBUG(kTarget, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
        return Route::LocalThenRemote;
    }
  }

  // With a threshold of 0.5, an unlisted Shell at 0.25 goes remote when the flag is set, and
  // otherwise local first instead of local only.
  if (routing.uncertain_fallback_to_remote) {
    QLOG_DEBUG(kTarget, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", name,
               text::plain_f32(c.confidence));
    return Route::RemoteOnly;
  }
  QLOG_DEBUG(kTarget, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", name,
             text::plain_f32(c.confidence));
  return Route::LocalThenRemote;
}

}  // namespace quellmir::intent
