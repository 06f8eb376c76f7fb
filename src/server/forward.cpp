/*
 * Carries a chat request to the upstream or the local model, reads the whole answer within the
 * configured size limit, counts its tokens and turns it into the client's response. The pipeline's
 * verdict picks the path: a local route tries the local model and falls back to the upstream,
 * while a failed pipeline and the other routes go upstream directly. Bypassed requests and
 * requests naming the local model enter at their own functions, past the pipeline. The coroutines
 * take the state and the request by value, because the callers' frames may be gone while an answer
 * is awaited. Transport failures travel as the error side of ChatOutcome.
 */
#include "server/forward.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <variant>

#include "guard/vault.hpp"
#include "intent/intent.hpp"
#include "intent/routing.hpp"
#include "log/log.hpp"
#include "pipeline/compression.hpp"
#include "server/answers.hpp"
#include "server/metrics.hpp"
#include "server/stats.hpp"
#include "text/format.hpp"
#include "types/json.hpp"

namespace quellmir::server {

namespace {

bool holds_placeholder(std::string_view body) noexcept {
  // The prefix alone decides, so text that merely contains it counts as well; the price of such a
  // match is one answer that is not stored.
  return body.find(guard::kPlaceholderPrefix) != std::string_view::npos;
}

constexpr std::string_view kTarget = "quellmir::server";
using Clock = std::chrono::steady_clock;

float seconds_since(Clock::time_point start) {
  return std::chrono::duration<float>(Clock::now() - start).count();
}

// An answer head that came, for the metrics when they are on.
void observe_head(const AppState& state, bool came, Metrics::Target target, Clock::time_point start) {
  // The time runs from `start` to the arrival of the head, so building the request is included and
  // reading the body is not. A send that failed leaves no observation.
  if (state.metrics && came) state.metrics->observe_head(target, Clock::now() - start);
}

// The answer's head came but its body could not be read whole: the client gets a 502,
// and the log says why.
void log_failed_read(std::string_view path, std::string_view model, const error::HttpError& e) {
  QLOG_WARN(kTarget, "{} body read failed (model={} timeout={} body={} decode={}): {}", path,
            model_for_log(model), e.is_timeout, e.is_body, e.is_decode,
            text::log_text(error::error_chain(e)));
}

}  // namespace

std::string upstream_chat_url(const AppState& state) {
  // Appended as is: a base URL ending in "/" gives "//chat/completions", sent that way.
  return state.upstream.join("/chat/completions");
}

std::optional<std::string> upstream_authorization(const AppState& state,
                                                  const std::optional<std::string>& client) {
  // The client's own authorization wins over the one configured for the upstream. When neither is
  // there, `post_json_bytes` leaves the header out.
  return client ? client : state.upstream.basic_authorization();
}

http::OutboundRequest post_json(std::string url, types::ChatCompletionRequest&& request,
                                const std::optional<std::string>& authorization) {
  // Sized from the request once: grown a doubling at a time, a long conversation would
  // be copied over and over into fresh pages.
  std::string body = types::write_request(request);
  // The request is written out by now, and emptying it frees the messages, so that a long
  // conversation is not held twice while the answer is awaited. Callers must take what they still
  // need, such as the model name, before this call.
  request = types::ChatCompletionRequest{};
  return post_json_bytes(std::move(url), std::move(body), authorization);
}

http::OutboundRequest post_json_bytes(std::string url, std::string body,
                                      const std::optional<std::string>& authorization) {
  http::OutboundRequest out{.method = "POST", .url = std::move(url), .headers = {}, .body = std::move(body)};
  // Three is the most this function adds: the content type, the authorization and the request id.
  out.headers.reserve(3);
  out.headers.emplace_back("content-type", "application/json");
  if (authorization) out.headers.emplace_back("authorization", *authorization);
  // The id of the request being served, so the remote side's logs can be matched to ours.
  if (const std::uint64_t id = log::current_request_id(); id != 0) {
    const auto text = log::request_id_text(id);
    out.headers.emplace_back("x-request-id", std::string(text.data(), text.size()));
  }
  return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> read_usage(const std::string& body) {
  const auto counts = types::scan_usage(body);
  if (!counts) return std::nullopt;
  // A count that is absent becomes 0, so a body giving only 12 prompt tokens yields (12, 0). An
  // empty result is different: `scan_usage` accepted nothing, and the callers each decide what
  // that means for them.
  return std::pair{counts->prompt_tokens.value_or(0), counts->completion_tokens.value_or(0)};
}

// The status is passed on unchanged, error statuses included, while the content type is
// application/json whatever the remote side named. Without `request_id` its header is left out.
http::Response relay_answer(unsigned status, std::string body, std::optional<std::string> request_id) {
  http::Response res{.status = status, .headers = {}, .body = std::move(body)};
  // Room for what the layers after this one add (the cache's mark, the request id, the
  // cross-origin fields) without a second allocation.
  res.headers.reserve(4);
  res.headers.emplace_back("content-type", "application/json");
  if (request_id) res.headers.emplace_back("x-quellmir-request-id", std::move(*request_id));
  return res;
}

// Moves the memory budget's lease from the client response to the answer, so the room stays
// accounted for as long as the body lives and not just until `from` is destroyed. Call it before
// `from` goes out of scope. A lease that holds nothing is dropped, which spares the allocation.
void hold_answer(http::Response& res, http::ClientResponse& from) {
  auto lease = from.take_lease();
  if (lease.held() > 0) res.hold = std::make_shared<const http::BudgetLease>(std::move(lease));
}

http::Response error_response(const error::ProxyError& e) {
  auto answer = error::to_answer(e);
  return http::Response{.status = answer.status,
                        .headers = {{"content-type", "application/json"}},
                        .body = std::move(answer.body)};
}

// Counts bytes, not characters, and passes over parts that are not text. Text parts of 2 and 3
// bytes give 5 + 2 - 1 = 6.
std::size_t content_text_length(const types::MessageContent& content) {
  if (const auto* text = content.text()) return text->size();
  if (content.is_none()) return 0;
  std::size_t total = 0;
  std::size_t texts = 0;
  for (const auto& part : *content.parts()) {
    if (const auto* t = std::get_if<types::TextPart>(&part)) {
      total += t->text.size();
      ++texts;
    }
  }
  // With no text parts the subtraction would wrap around to a huge unsigned value, hence the case
  // of its own.
  return texts == 0 ? 0 : total + texts - 1;  // joined with one line feed each
}

std::uint64_t estimate_tokens(const std::vector<types::ChatMessage>& messages) {
  std::uint64_t sum = 0;
  // The division rounds down for each message by itself: lengths 7 and 5 give 1 + 1 = 2, not 12 /
  // 4 = 3, and a message under 4 bytes adds nothing.
  for (const auto& m : messages) sum += content_text_length(m.content) / 4;
  return sum;
}

// Sends `request_body` without parsing or rewriting it here, which is why the model name comes
// separately: it serves the log and the statistics only.
boost::asio::awaitable<ChatOutcome> forward_bypass(SharedState state, std::string model, std::string request_body,
                                                   std::optional<std::string> authorization) {
  const auto start = Clock::now();
  auto out = post_json_bytes(upstream_chat_url(*state), std::move(request_body),
                             upstream_authorization(*state, authorization));
  // The guard sees the finished request, headers included, before `send` takes it. It is given the
  // client's own authorization, not the configured one that may stand in for it. A refusal is
  // returned as the answer: nothing is sent or counted.
  auto guarded = guard_outbound(*state, out, authorization, true);
  if (guarded.refusal) co_return std::move(*guarded.refusal);
  auto sent = co_await state->client.send(std::move(out));
  observe_head(*state, sent.has_value(), Metrics::Target::Upstream, start);
  if (!sent) {
    co_return std::unexpected(
        error::ProxyError::upstream("Failed to call upstream: " + sent.error().display()));
  }
  // An error status from the upstream is still an answer and is relayed with its body; only a
  // failed send or read becomes an error here.
  const unsigned status = sent->status();
  auto body = co_await sent->read_all(state->config.server.max_answer_bytes);
  if (!body) {
    log_failed_read("Bypass", model, body.error());
    co_return std::unexpected(
        error::ProxyError::upstream("Failed to read upstream response: " + body.error().display()));
  }
  // Every bypass answer that was read whole is counted, with zeros when it has no readable usage.
  // The other paths count only when usage was read.
  const auto usage = read_usage(*body).value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
  state->stats->count_bypass_answer(model, usage.first, usage.second);
  // Must come before the body is moved into the response, as it changes the body in place.
  if (guarded.restore_scope) state->secrets->restore(*guarded.restore_scope, *body);
  http::Response res = relay_answer(status, std::move(*body), std::nullopt);
  hold_answer(res, *sent);
  co_return res;
}

// Serves a request that names the local model itself, so there is no second place to ask: a
// failure goes back to the client as an error, and an error status is relayed. Compare
// `answer_locally`, which falls back to the upstream in both cases.
boost::asio::awaitable<ChatOutcome> forward_local_model(SharedState state,
                                                        types::ChatCompletionRequest request) {
  // Copied because `post_json` empties the request, while the log and the statistics need the name
  // later.
  const std::string model = request.model;
  const auto start = Clock::now();
  // The client's authorization is meant for the upstream and never goes to the local model.
  auto out = post_json(state->local_model.join(""), std::move(request), state->local_model.basic_authorization());
  auto sent = co_await state->client.send(std::move(out));
  observe_head(*state, sent.has_value(), Metrics::Target::LocalModel, start);
  if (!sent) {
    const auto& e = sent.error();
    QLOG_ERROR(kTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
               model_for_log(model), seconds_since(start), e.is_connect, e.is_timeout,
               text::log_text(error::error_chain(e)));
    co_return std::unexpected(error::ProxyError::upstream("Failed to call local LLM: " + e.display()));
  }
  const unsigned status = sent->status();
  auto body = co_await sent->read_all(state->config.server.max_answer_bytes);
  if (!body) {
    log_failed_read("Local LLM", model, body.error());
    co_return std::unexpected(
        error::ProxyError::upstream("Failed to read local LLM response: " + body.error().display()));
  }
  if (const auto usage = read_usage(*body)) {
    state->stats->count_local_model_answer(model, usage->first, usage->second);
  }
  QLOG_INFO(kTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model_for_log(model),
            seconds_since(start));
  http::Response res = relay_answer(status, std::move(*body), std::nullopt);
  hold_answer(res, *sent);
  co_return res;
}

boost::asio::awaitable<ChatOutcome> forward_upstream(SharedState state,
                                                     types::ChatCompletionRequest request,
                                                     std::optional<std::string> authorization,
                                                     bool echo_request_id,
                                                     std::optional<CacheTicket> ticket) {
  const std::string model = request.model;
  std::size_t body_bytes = 0;
  // Measured before the request is consumed, and only for the log of a failed connect. It covers
  // message text alone, not the JSON around it or images, hence the `~` there.
  for (const auto& m : request.messages) body_bytes += content_text_length(m.content);
  const auto start = Clock::now();
  auto out = post_json(upstream_chat_url(*state), std::move(request),
                       upstream_authorization(*state, authorization));
  auto guarded = guard_outbound(*state, out, authorization, false);
  if (guarded.refusal) co_return std::move(*guarded.refusal);
  auto sent = co_await state->client.send(std::move(out));
  observe_head(*state, sent.has_value(), Metrics::Target::Upstream, start);
  if (!sent) {
    const auto& e = sent.error();
    QLOG_ERROR(kTarget,
               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
               "timeout={}): {}",
               model_for_log(model), seconds_since(start), body_bytes, e.is_connect, e.is_timeout,
               text::log_text(error::error_chain(e)));
    co_return std::unexpected(error::ProxyError::upstream("Failed to call upstream: " + e.display()));
  }
  const unsigned status = sent->status();
  std::optional<std::string> request_id;
  // Set for requests the pipeline has dealt with. The upstream's own id then reaches the client
  // under the name `x-quellmir-request-id`.
  if (echo_request_id) {
    if (const auto id = sent->header("x-request-id")) request_id.emplace(*id);
  }
  std::string content_type;
  // Needed for the cache entry only, so it is not copied without a ticket. An answer without the
  // header is stored as application/json.
  if (ticket) content_type = std::string(sent->header("content-type").value_or("application/json"));
  auto body = co_await sent->read_all(state->config.server.max_answer_bytes);
  if (!body) {
    log_failed_read("Non-stream", model, body.error());
    co_return std::unexpected(
        error::ProxyError::upstream("Failed to read upstream response: " + body.error().display()));
  }
  if (const auto usage = read_usage(*body)) {
    state->stats->count_remote_answer(model, usage->first, usage->second);
  }
  // Stored as the upstream sent it, so an answer that holds a placeholder is not stored:
  // a later hit would replay the placeholder, not the value.
  const bool stored = ticket && !holds_placeholder(*body) &&
                      store_answer(*state, *ticket, status, content_type, *body);
  // Comes after the placeholder check and the store. Done earlier, it would hide the placeholders
  // from the check, and the restored values would go into the cache.
  if (guarded.restore_scope) state->secrets->restore(*guarded.restore_scope, *body);
  http::Response res = relay_answer(status, std::move(*body), std::move(request_id));
  hold_answer(res, *sent);
  // Marks only an answer that was queued for storing; one that had a ticket but was not kept, such
  // as a status 500, carries no mark.
  if (stored) res.headers.emplace_back("x-quellmir-cache", "miss");
  co_return res;
}

// Tries the local model and treats anything but a 2xx answer with readable usage as a failure,
// which the client does not see: the request then goes upstream. Each failing branch sets `reason`
// and success returns at once, so the code after the branches runs for failures only.
boost::asio::awaitable<ChatOutcome> answer_locally(SharedState state,
                                                   types::ChatCompletionRequest request,
                                                   std::optional<std::string> authorization) {
  // The upstream gets the request when the local model cannot answer it.
  types::ChatCompletionRequest fallback = request;
  // Only the local request gets this name; `fallback` keeps the model the client asked for.
  request.model = state->config.llm.model;
  const auto start = Clock::now();
  std::string reason;
  // The client's authorization is meant for the upstream and never goes to the local model.
  auto sent = co_await state->client.send(
      post_json(state->local_model.join(""), std::move(request), state->local_model.basic_authorization()));
  observe_head(*state, sent.has_value(), Metrics::Target::LocalModel, start);
  const auto failure = [](const error::HttpError& e) {
    return fmt::format("{} (connect={} timeout={})", error::error_chain(e), e.is_connect, e.is_timeout);
  };
  if (!sent) {
    reason = failure(sent.error());
  } else {
    const unsigned status = sent->status();
    auto body = co_await sent->read_all(state->config.server.max_answer_bytes);
    if (!body) {
      reason = failure(body.error());
    } else if (status < 200 || status > 299) {
      // The body was read whole before the status is judged, but it is not shown to the client.
      reason = fmt::format("it answered {}", sent->status_line());
    } else if (const auto usage = read_usage(*body)) {
      // Counted under the configured local model, not under the name the client sent.
      state->stats->count_local_model_answer(state->config.llm.model, usage->first, usage->second);
      QLOG_INFO(kTarget, "Local LLM complete (model={} elapsed={:.1f}s)", state->config.llm.model,
                seconds_since(start));
      http::Response res = relay_answer(status, std::move(*body), std::nullopt);
      hold_answer(res, *sent);
      co_return res;
    } else {
      reason = "its answer is not JSON";
    }
    // The refused answer's room is not held while the upstream is asked.
    sent->take_lease().reset();
  }
  QLOG_WARN(kTarget, "Local answer failed after {:.1f}s, forwarding upstream: {}", seconds_since(start),
            text::log_text(reason));
  // The fallback starts from the client's messages and not from the pipeline's result, so
  // compression and image preparation have to be done here before it leaves.
  fallback.messages =
      pipeline::compress_context(state->config.text_compression, std::move(fallback.messages));
  const auto images = co_await state->pipeline.prepare_images(fallback.messages);
  if (state->metrics) state->metrics->count_images(images);
  // No cache ticket is passed, so an answer got by this detour is not stored.
  co_return co_await forward_upstream(std::move(state), std::move(fallback), std::move(authorization), true);
}

boost::asio::awaitable<ChatOutcome> process_non_streaming(SharedState state,
                                                          types::ChatCompletionRequest request,
                                                          std::optional<std::string> authorization,
                                                          std::optional<CacheTicket> ticket) {
  // The request keeps its messages here, because `answer_by_route` needs the originals when the
  // pipeline fails or chooses the local route.
  auto outcome = co_await state->pipeline.process(request.messages, {});
  // A failed outcome has no value to read these figures from. They are recorded now because the
  // outcome is moved away next.
  if (state->metrics && outcome) {
    state->metrics->count_classification(outcome->verdict_source, outcome->cache_lookup, outcome->classification_time);
    state->metrics->count_images(outcome->image_summary);
  }
  co_return co_await answer_by_route(std::move(state), std::move(request), std::move(authorization),
                                     std::move(outcome), std::move(ticket));
}

// The switch runs only on a successful outcome. The local route works from the request's original
// messages, while the others replace them with the pipeline's.
boost::asio::awaitable<ChatOutcome> answer_by_route(
    SharedState state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization,
    std::expected<pipeline::PipelineResult, error::ProxyError> outcome,
    std::optional<CacheTicket> ticket) {
  if (!outcome) {
    // The client never sees a pipeline failure: its request goes out as it came.
    QLOG_ERROR(kTarget, "Pipeline error: {}", text::log_text(outcome.error().display()));
    // The ticket goes along, so even after a pipeline failure the answer can be stored. The
    // upstream's request id is not echoed on this path.
    co_return co_await forward_upstream(std::move(state), std::move(request),
                                        std::move(authorization), false, std::move(ticket));
  }
  pipeline::PipelineResult& result = *outcome;
  QLOG_INFO(kTarget, "Intent: {}, Route: {}, Local: {}",
            intent::category_name(result.classification.intent), intent::route_name(result.route),
            result.is_local);
  switch (result.route) {
    case intent::Route::LocalOnly: {
      // Suggested commands are only counted; nothing is run.
      if (!result.local_commands.empty()) {
        QLOG_INFO(kTarget, "Pre-executing {} local commands", result.local_commands.size());
      }
      const std::uint64_t estimate = estimate_tokens(request.messages);
      // Counted before the local model is asked, so a request that later falls back to the
      // upstream is included. The estimate has to be made before `request` is moved.
      state->stats->count_local_answer(estimate);
      // The ticket is left behind: answers of the local route are not stored.
      co_return co_await answer_locally(std::move(state), std::move(request), std::move(authorization));
    }
    // The cache is asked before classification, so a request routed here was not found
    // in it: it goes upstream like the remote routes.
    case intent::Route::Cached:
    case intent::Route::LocalThenRemote:
    case intent::Route::RemoteOnly:
      request.messages = std::move(result.messages);
      co_return co_await forward_upstream(std::move(state), std::move(request),
                                          std::move(authorization), true, std::move(ticket));
  }
  // Each route above returns. A new `Route` value needs a case of its own, since reaching this
  // point is undefined behaviour.
  std::unreachable();
}

}  // namespace quellmir::server
