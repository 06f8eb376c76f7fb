#pragma once
// The routing decision: where a classified request is answered.

#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "intent/intent.hpp"

namespace quellmir::intent {

/// Where a request is answered. Declaration order is part of the contract.
enum class Route : std::uint8_t {
  LocalOnly,        ///< "local_only"
  LocalThenRemote,  ///< "local_then_remote"
  RemoteOnly,       ///< "remote_only"
  Cached,           ///< "cached"; never chosen by decide_route
};

/// The display form: "local_only", "local_then_remote", "remote_only" or "cached".
std::string_view route_name(Route route) noexcept;

/// Picks the route for a classification: the explicit local list, then the explicit
/// remote list (both matched ignoring ASCII case, untrimmed), then by intent when the
/// confidence reaches the threshold, else the low-confidence fallback. Logs one DEBUG
/// line under `quellmir::intent` explaining the choice.
Route decide_route(const config::RoutingConfig& routing, const IntentClassification& c);

}  // namespace quellmir::intent
