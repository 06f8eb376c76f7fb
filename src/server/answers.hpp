#pragma once
// The JSON bodies the proxy builds itself: compact, members of every object in ascending
// byte order of their keys.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "server/stats.hpp"

namespace quellmir::server {

/// {"service":"quellmir","status":"healthy","version":"0.1.0"}
std::string health_body();

/// The model list: one entry, the configured local model.
std::string models_body(std::string_view local_model);

/// The statistics answer; call it under the read lock of the stats record.
std::string stats_body(std::uint64_t requests_processed, const config::Config& config,
                       const ProxyStats& stats);

/// The completion the proxy answers with when it handles a request itself.
std::string local_completion_body(std::string_view local_model, std::uint64_t created,
                                  std::uint64_t prompt_tokens);


}  // namespace quellmir::server
