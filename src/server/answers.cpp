/*
 * Builds JSON texts by appending to one string. The nesting of C++ scopes is the nesting of the
 * JSON: an Object writes its opening brace when made and its closing brace when destroyed, so an
 * inner one must be gone before the outer one writes again. Array brackets are appended by hand.
 * Keys must come in ascending order, which the builders keep by their order of calls and, for
 * model names, by sorting.
 */
#include "server/answers.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "text/format.hpp"
#include "text/url.hpp"

namespace quellmir::server {

namespace {

// Writes one compact JSON object; refuses keys out of ascending order, so a misordered
// member is a loud bug rather than a silently different body.
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  ~Object() { out_ += '}'; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // Equal keys are refused too, so a duplicate member also throws. `last_` is a view, so a key's
  // text must live until the next key of the same object has been compared with it. The caller
  // owes exactly one value after the colon.
  Object& key(std::string_view k) {
    if (!first_ && k <= last_) throw std::logic_error(fmt::format("JSON key `{}` out of order", k));
    if (!first_) out_ += ',';
    first_ = false;
    last_ = k;
    text::append_json_string(out_, k);
    out_ += ':';
    return *this;
  }
  Object& num(std::string_view k, std::uint64_t v) {
    key(k);
    fmt::format_to(std::back_inserter(out_), "{}", v);
    return *this;
  }
  Object& boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
    return *this;
  }
  Object& str(std::string_view k, std::string_view v) {
    key(k);
    text::append_json_string(out_, v);
    return *this;
  }

 private:
  std::string& out_;
  std::string_view last_;
  bool first_ = true;
};

}  // namespace

std::string health_body() {
  std::string out;
  {
    // The block closes the object before `out` is returned; in the function's own scope the brace
    // could be written after the result was moved out.
    Object o(out);
    o.str("service", "quellmir").str("status", "healthy").str("version", QUELLMIR_VERSION);
  }
  return out;
}

std::string models_body(std::string_view local_model) {
  std::string out;
  {
    Object o(out);
    o.key("data");
    out += '[';
    {
      Object m(out);
      // `created` is a constant, so the body depends on the model name alone.
      m.num("created", 1700000000).str("id", local_model).str("object", "model").str("owned_by", "quellmir");
    }
    out += ']';
    o.str("object", "list");
  }
  return out;
}

std::string stats_body(std::uint64_t requests_processed, const config::Config& config,
                       const ProxyStats& s) {
  std::string out;
  // A starting size, not a limit: ten models reserve 1024 + 1600 = 2624 bytes, and a longer body
  // makes the string grow.
  out.reserve(1024 + 160 * s.per_model.size());
  {
    Object o(out);
    o.boolean("image_pipeline_enabled", config.image_pipeline.enabled);
    o.key("llm");
    {
      Object l(out);
      l.num("input_tokens", s.llm_input_tokens)
          .num("output_tokens", s.llm_output_tokens)
          .num("requests", s.llm_requests)
          .num("stream_input_tokens", s.llm_stream_input_tokens)
          .num("stream_output_tokens", s.llm_stream_output_tokens)
          .num("stream_requests", s.llm_stream_requests)
          .num("total_tokens",
               saturating_add(
                   saturating_add(s.llm_output_tokens, s.llm_input_tokens),
                   saturating_add(s.llm_stream_input_tokens, s.llm_stream_output_tokens)));
    }
    o.key("local");
    {
      Object l(out);
      l.num("input_tokens_estimated", s.local_input_tokens_estimated).num("requests", s.local_requests);
    }
    o.str("local_llm", text::redact_url(config.llm.endpoint));
    o.key("per_model");
    {
      // The map has no order; the answer lists models by name.
      std::vector<const std::pair<const std::string, ModelStats>*> models;
      models.reserve(s.per_model.size());
      for (const auto& entry : s.per_model) models.push_back(&entry);
      // Without this sort `key` would throw for names met out of order. Both compare bytes, so `B`
      // comes before `a`.
      std::sort(models.begin(), models.end(), [](auto* a, auto* b) { return a->first < b->first; });
      Object p(out);
      for (const auto* entry : models) {
        const ModelStats& m = entry->second;
        p.key(entry->first);
        // Destroyed at the end of each pass, which puts this model's closing brace before the
        // comma of the next `p.key`.
        Object e(out);
        e.num("input_tokens", m.input_tokens)
            .num("output_tokens", m.output_tokens)
            .num("requests", m.requests)
            .num("stream_requests", m.stream_requests)
            .num("total_tokens", saturating_add(m.input_tokens, m.output_tokens));
      }
    }
    o.key("remote");
    {
      // Streamed and whole answers are summed per direction, then together: 300 + 200 input and 40
      // + 60 output tokens give 500, 100 and 600.
      const std::uint64_t total_input =
          saturating_add(s.remote_stream_input_tokens, s.remote_input_tokens);
      const std::uint64_t total_output =
          saturating_add(s.remote_stream_output_tokens, s.remote_output_tokens);
      Object r(out);
      r.num("bypass_requests", s.bypass_requests)
          .num("input_tokens", s.remote_input_tokens)
          .num("output_tokens", s.remote_output_tokens)
          .num("requests", s.remote_requests)
          .num("stream_input_tokens", s.remote_stream_input_tokens)
          .num("stream_mid_errors", s.stream_mid_errors)
          .num("stream_output_tokens", s.remote_stream_output_tokens)
          .num("stream_requests", s.remote_stream_requests)
          .num("total_input_tokens", total_input)
          .num("total_output_tokens", total_output)
          .num("total_tokens", saturating_add(total_output, total_input));
    }
    o.num("requests_processed", requests_processed);
    o.boolean("tool_execution_enabled", config.tool_execution.enabled);
    o.str("upstream", text::redact_url(config.server.upstream_url));
  }
  return out;
}

std::string local_completion_body(std::string_view local_model, std::uint64_t created,
                                  std::uint64_t prompt_tokens) {
  // A fixed count for the fixed text below: 12 prompt tokens give a total of 20.
  constexpr std::uint64_t kCompletionTokens = 8;
  std::string out;
  {
    Object o(out);
    o.key("choices");
    out += '[';
    {
      Object c(out);
      c.str("finish_reason", "stop").num("index", 0).key("message");
      // Declared after `c`, so destroyed before it: the message closes first, then the choice, and
      // only then the array. `u` closes before `o` below in the same way.
      Object m(out);
      m.str("content", "Task handled locally by QUELLMIR.").str("role", "assistant");
    }
    out += ']';
    o.num("created", created).str("id", "quellmir-local").str("model", local_model);
    o.str("object", "chat.completion").key("usage");
    Object u(out);
    u.num("completion_tokens", kCompletionTokens)
        .num("prompt_tokens", prompt_tokens)
        .num("total_tokens", saturating_add(prompt_tokens, kCompletionTokens));
  }
  return out;
}

}  // namespace quellmir::server
