#pragma once
// Test rig for the streaming relay: a fake upstream and a fake local model on loopback,
// the shared state pointing at them, and helpers that run the relay and pull its body.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "outbound/client.hpp"
#include "pipeline/pipeline.hpp"
#include "server/relay.hpp"
#include "server/state.hpp"
#include "support/fake_openai.hpp"
#include "support/refusing_port.hpp"
#include "support/runtime.hpp"
#include "types/chat.hpp"

namespace quellmir::server::relay_testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::FakeOpenAi;
using testing_support::Reply;

inline constexpr const char* kLocalModel = "local-model";
inline constexpr const char* kRemoteModel = "gpt-test";

/// Bytes of the messages' texts in `stream_request` ("be brief" and "hello world").
inline constexpr std::uint64_t kRequestTextBytes = 19;

/// A streamed request whose client asks for the usage event, so that every byte of the
/// upstream's answer is passed on; `ask_usage` false leaves stream_options out.
inline types::ChatCompletionRequest stream_request(std::string model, bool ask_usage = true) {
  types::ChatCompletionRequest r;
  r.model = std::move(model);
  r.messages = {types::text_message(types::Role::System, "be brief"),
                types::text_message(types::Role::User, "hello world")};
  r.stream = true;
  if (ask_usage) r.stream_options = types::StreamOptions{.include_usage = true};
  return r;
}

/// "data: {payload}\n\n" for each payload, as the fake upstream sends them.
inline std::string sse_text(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

inline std::string usage_payload(unsigned prompt, unsigned completion) {
  return R"({"id":"c1","choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt) +
         R"(,"completion_tokens":)" + std::to_string(completion) + "}}";
}

inline std::string delta_payload(std::string_view text) {
  return R"({"id":"c1","choices":[{"index":0,"delta":{"content":")" + std::string(text) + R"("}}]})";
}

using testing_support::RefusingPort;

struct Drained {
  std::string body;
  std::optional<error::HttpError> error;
};

/// Pulls the body to its end or its error (at most `max_pieces` pieces).
inline asio::awaitable<Drained> drain(std::unique_ptr<http::BodyStream> stream,
                                      int max_pieces = 100000) {
  Drained out;
  for (int i = 0; i < max_pieces; ++i) {
    auto piece = co_await stream->next();
    if (!piece) {
      out.error = std::move(piece.error());
      break;
    }
    if (!*piece) break;
    out.body += **piece;
  }
  co_return out;
}

/// The fakes, the runtime and the state built from them.
class RelayRig {
 public:
  struct Options {
    std::uint64_t timeout_secs = 10;
    /// Overrides the upstream URL (default: the fake upstream's "/v1").
    std::optional<std::string> upstream_url;
    /// Overrides the local model endpoint (default: the fake local model).
    std::optional<std::string> local_endpoint;
    /// llm.stream-max-secs.
    std::uint64_t local_stream_max_secs = 600;
  };

  RelayRig() : RelayRig(Options{}) {}
  explicit RelayRig(Options options) {
    config::Config cfg;
    cfg.server.upstream_url = options.upstream_url.value_or(upstream.url("/v1"));
    cfg.server.upstream_timeout_secs = options.timeout_secs;
    cfg.llm.endpoint = options.local_endpoint.value_or(local.url());
    cfg.llm.model = kLocalModel;
    cfg.llm.timeout_secs = options.timeout_secs;
    cfg.llm.stream_max_secs = options.local_stream_max_secs;
    auto pipeline = pipeline::Pipeline::create(http::Executors(rt.executor()), cfg);
    if (!pipeline) throw std::runtime_error("pipeline: " + pipeline.error().display());
    auto client = http::Client::create(
        http::Executors(rt.executor()), {.total_timeout = std::chrono::seconds(options.timeout_secs), .connect_timeout = 10s});
    if (!client) throw std::runtime_error("client: " + client.error().display());
    stats = std::make_shared<StatsRecord>();
    auto upstream_url = text::BaseUrl::parse(cfg.server.upstream_url);
    auto local_url = text::BaseUrl::parse(cfg.llm.endpoint);
    state = std::make_shared<const AppState>(AppState{std::move(cfg), std::move(*pipeline), std::move(*client),
                                                      std::make_shared<RequestCounter>(), stats, nullptr, nullptr,
                                                      nullptr, nullptr, std::move(upstream_url),
                                                      std::move(local_url)});
  }

  std::expected<http::Response, error::ProxyError> relay(types::ChatCompletionRequest request,
                                                         std::optional<std::string> authorization = {}) {
    return rt.run(relay_stream(state, std::move(request), std::move(authorization)));
  }

  Drained drain_body(http::Response& response) { return rt.run(drain(std::move(response.stream))); }

  // Declared first so that it outlives everything that posts work to it.
  testing_support::Runtime rt{2};
  FakeOpenAi upstream{Reply::sse({delta_payload("hi")})};
  FakeOpenAi local{Reply::sse({delta_payload("hi")})};
  std::shared_ptr<StatsRecord> stats;
  SharedState state;
};

}  // namespace quellmir::server::relay_testing
