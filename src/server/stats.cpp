/*
 * Adds answers and streams to running totals, once for the record as a whole and, where a model is
 * named, once for that model's entry. Every counting method holds the lock exclusively for its
 * whole body, so a reader sees a request and its tokens move together. A non-streaming answer is
 * counted in one call; a stream takes two, its start for the request and its usage for the tokens.
 */
#include "server/stats.hpp"

#include <mutex>

#include "text/format.hpp"

namespace quellmir::server {

namespace {

void add(std::uint64_t& counter, std::uint64_t amount) {
  counter = saturating_add(counter, amount);
}

}  // namespace

// The marker comes on top of the limit: a 300-byte ASCII name gives 256 bytes plus a 15-byte
// marker, 271 in all.
std::string model_label(std::string_view model) {
  return text::cut_text(model, kMaxModelLabel);
}

std::string model_for_log(std::string_view model) {
  return text::log_text(model_label(model));
}

// The caller must hold mutex_ exclusively, since this may insert.
ModelStats& StatsRecord::model_entry(std::string_view model) {
  std::string label = model_label(model);
  // Looked up before the size check, so a model that already has an entry keeps it once the map is
  // full.
  auto it = stats_.per_model.find(label);
  if (it != stats_.per_model.end()) return it->second;
  // Full: a new name must not add an entry (the names are the client's to choose).
  if (stats_.per_model.size() >= kMaxModelEntries) label = kOtherModels;
  // With 1024 entries present, the first new name creates kOtherModels as entry 1025; later ones
  // get that same entry back.
  return stats_.per_model.try_emplace(std::move(label)).first->second;
}

void StatsRecord::count_local_answer(std::uint64_t estimate) {
  std::unique_lock lock(mutex_);
  add(stats_.local_requests, 1);
  add(stats_.local_input_tokens_estimated, estimate);
}

void StatsRecord::count_remote_answer(std::string_view model, std::uint64_t prompt,
                                      std::uint64_t completion) {
  std::unique_lock lock(mutex_);
  ModelStats& m = model_entry(model);
  add(stats_.remote_requests, 1);
  add(stats_.remote_input_tokens, prompt);
  add(stats_.remote_output_tokens, completion);
  add(m.requests, 1);
  add(m.input_tokens, prompt);
  add(m.output_tokens, completion);
}

// Tokens go to the same remote totals as in count_remote_answer; only the request count is kept
// apart.
void StatsRecord::count_bypass_answer(std::string_view model, std::uint64_t prompt,
                                      std::uint64_t completion) {
  std::unique_lock lock(mutex_);
  ModelStats& m = model_entry(model);
  add(stats_.bypass_requests, 1);
  add(stats_.remote_input_tokens, prompt);
  add(stats_.remote_output_tokens, completion);
  add(m.requests, 1);
  add(m.input_tokens, prompt);
  add(m.output_tokens, completion);
}

void StatsRecord::count_local_model_answer(std::string_view model, std::uint64_t prompt,
                                           std::uint64_t completion) {
  std::unique_lock lock(mutex_);
  ModelStats& m = model_entry(model);
  add(stats_.llm_requests, 1);
  add(stats_.llm_input_tokens, prompt);
  add(stats_.llm_output_tokens, completion);
  add(m.requests, 1);
  add(m.input_tokens, prompt);
  add(m.output_tokens, completion);
}

void StatsRecord::count_stream_start(std::string_view model, bool is_local) {
  std::unique_lock lock(mutex_);
  ModelStats& m = model_entry(model);
  add((is_local ? stats_.llm_stream_requests : stats_.remote_stream_requests), 1);
  add(m.stream_requests, 1);
}

// Per model, streamed tokens join the non-streaming ones in the same fields; the record's totals
// keep them apart.
void StatsRecord::count_stream_usage(std::string_view model, bool is_local, std::uint64_t prompt,
                                     std::uint64_t completion) {
  std::unique_lock lock(mutex_);
  ModelStats& m = model_entry(model);
  if (is_local) {
    add(stats_.llm_stream_input_tokens, prompt);
    add(stats_.llm_stream_output_tokens, completion);
  } else {
    add(stats_.remote_stream_input_tokens, prompt);
    add(stats_.remote_stream_output_tokens, completion);
  }
  add(m.input_tokens, prompt);
  add(m.output_tokens, completion);
}

void StatsRecord::count_broken_stream() {
  std::unique_lock lock(mutex_);
  add(stats_.stream_mid_errors, 1);
}

}  // namespace quellmir::server
