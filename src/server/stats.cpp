#include "server/stats.hpp"

#include <mutex>

namespace quellmir::server {

ModelStats& StatsRecord::model_entry(std::string_view model) {
  auto it = stats_.per_model.find(std::string(model));
  if (it == stats_.per_model.end()) it = stats_.per_model.emplace(std::string(model), ModelStats{}).first;
  return it->second;
}

void StatsRecord::count_local_answer(std::uint64_t estimate) {
  std::unique_lock lock(mutex_);
  stats_.local_requests += 1;
  stats_.local_input_tokens_estimated += estimate;
}

void StatsRecord::count_remote_answer(std::string_view model, std::uint64_t prompt,
                                      std::uint64_t completion) {
  std::unique_lock lock(mutex_);
  ModelStats& m = model_entry(model);
  stats_.remote_requests += 1;
  stats_.remote_input_tokens += prompt;
  stats_.remote_output_tokens += completion;
  m.requests += 1;
  m.input_tokens += prompt;
  m.output_tokens += completion;
}

void StatsRecord::count_bypass_answer(std::string_view model, std::uint64_t prompt,
                                      std::uint64_t completion) {
  std::unique_lock lock(mutex_);
  ModelStats& m = model_entry(model);
  stats_.bypass_requests += 1;
  stats_.remote_input_tokens += prompt;
  stats_.remote_output_tokens += completion;
  m.requests += 1;
  m.input_tokens += prompt;
  m.output_tokens += completion;
}

void StatsRecord::count_local_model_answer(std::string_view model, std::uint64_t prompt,
                                           std::uint64_t completion) {
  std::unique_lock lock(mutex_);
  ModelStats& m = model_entry(model);
  stats_.llm_requests += 1;
  stats_.llm_input_tokens += prompt;
  stats_.llm_output_tokens += completion;
  m.requests += 1;
  m.input_tokens += prompt;
  m.output_tokens += completion;
}

void StatsRecord::count_stream_start(std::string_view model, bool is_local) {
  std::unique_lock lock(mutex_);
  ModelStats& m = model_entry(model);
  (is_local ? stats_.llm_stream_requests : stats_.remote_stream_requests) += 1;
  m.stream_requests += 1;
}

void StatsRecord::count_stream_usage(std::string_view model, bool is_local, std::uint64_t prompt,
                                     std::uint64_t completion) {
  std::unique_lock lock(mutex_);
  ModelStats& m = model_entry(model);
  if (is_local) {
    stats_.llm_stream_input_tokens += prompt;
    stats_.llm_stream_output_tokens += completion;
  } else {
    stats_.remote_stream_input_tokens += prompt;
    stats_.remote_stream_output_tokens += completion;
  }
  m.input_tokens += prompt;
  m.output_tokens += completion;
}

void StatsRecord::count_broken_stream() {
  std::unique_lock lock(mutex_);
  stats_.stream_mid_errors += 1;
}

}  // namespace quellmir::server
