#include "server/chat.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "error/error.hpp"
#include "image/pool.hpp"
#include "log/log.hpp"
#include "server/answer_cache.hpp"
#include "server/forward.hpp"
#include "server/intake.hpp"
#include "server/relay.hpp"
#include "server/stats.hpp"
#include "server/tool_names.hpp"

namespace quellmir::server {

namespace {

boost::asio::awaitable<http::Response> ready(http::Response res) { co_return std::move(res); }

boost::asio::awaitable<http::Response> answered(boost::asio::awaitable<ChatOutcome> path) {
  ChatOutcome outcome = co_await std::move(path);
  if (!outcome) co_return error_response(outcome.error());
  co_return std::move(*outcome);
}

// A streamed answer with the client's tool names put back, line by line.
class RestoringStream final : public http::BodyStream {
 public:
  RestoringStream(std::unique_ptr<http::BodyStream> inner, ToolRenames renames)
      : inner_(std::move(inner)), restorer_(std::move(renames)) {}

  boost::asio::awaitable<Piece> next() override {
    for (;;) {
      if (auto rest = pending_end()) co_return std::move(*rest);
      Piece piece = co_await inner_->next();
      if (auto out = take(std::move(piece))) co_return std::move(*out);
    }
  }

  std::optional<Piece> try_next() override {
    for (;;) {
      if (auto rest = pending_end()) return rest;
      auto piece = inner_->try_next();
      if (!piece) return std::nullopt;
      if (auto out = take(std::move(*piece))) return out;
    }
  }

 private:
  // After the end or a failure came in, what the restorer held goes out first.
  std::optional<Piece> pending_end() {
    if (!held_) return std::nullopt;
    Piece p = std::move(*held_);
    held_.reset();
    return p;
  }

  // The piece to hand on, or nullopt when the restorer holds all of it.
  std::optional<Piece> take(Piece piece) {
    if (!piece || !*piece) {
      std::string rest = restorer_.finish();
      if (rest.empty()) return piece;
      held_ = std::move(piece);
      return Piece(std::optional<std::string>(std::move(rest)));
    }
    std::string out = restorer_.feed(**piece);
    if (out.empty()) return std::nullopt;
    return Piece(std::optional<std::string>(std::move(out)));
  }

  std::unique_ptr<http::BodyStream> inner_;
  ToolNameRestorer restorer_;
  std::optional<Piece> held_;
};

// The path's answer with the upstream's tool names renamed back to the client's.
boost::asio::awaitable<ChatOutcome> restoring(ToolRenames renames, boost::asio::awaitable<ChatOutcome> path) {
  ChatOutcome outcome = co_await std::move(path);
  if (!outcome) co_return outcome;
  if (outcome->stream) {
    outcome->stream = std::make_unique<RestoringStream>(std::move(outcome->stream), std::move(renames));
  } else {
    outcome->body = restore_tool_names(renames, std::move(outcome->body));
  }
  co_return outcome;
}

// Sanitizes the request's tools when configured; the path's answer is then restored.
// An answer whose names were renamed back is not stored: the cache holds what the
// upstream sent, and a hit is replayed as it is.
template <typename Path>
boost::asio::awaitable<http::Response> answered_sanitized(const AppState& app,
                                                          types::ChatCompletionRequest& request,
                                                          std::optional<CacheTicket>& ticket, Path&& path) {
  if (!app.config.server.sanitize_tools) return answered(path());
  ToolRenames renames = sanitize_tools(request);
  if (renames.empty()) return answered(path());
  ticket.reset();
  return answered(restoring(std::move(renames), path()));
}

// The request's path past the cache lookup: bypassed requests and requests for the local
// model go as they came; every other one may have its tool names made strict
// (server.sanitize-tools). Not a coroutine (see chat_completions).
// `client_body` holds the client's own bytes for a bypassed request that is not streamed
// (sent as they came), and is empty otherwise.
boost::asio::awaitable<http::Response> routed(SharedState state, types::ChatCompletionRequest request,
                                              std::optional<std::string> authorization, bool bypass,
                                              std::optional<CacheTicket> ticket, std::string client_body) {
  const AppState& app = *state;
  if (request.stream.value_or(false)) {
    if (bypass || request.model == app.config.llm.model) {
      return answered(relay_stream(std::move(state), std::move(request), std::move(authorization),
                                   std::move(ticket), bypass));
    }
    return answered_sanitized(app, request, ticket, [&] {
      if (app.config.routing.process_streams) {
        return process_stream(std::move(state), std::move(request), std::move(authorization), std::move(ticket));
      }
      return relay_stream(std::move(state), std::move(request), std::move(authorization), std::move(ticket));
    });
  }
  if (bypass) {
    return answered(forward_bypass(std::move(state), std::move(request.model), std::move(client_body),
                                   std::move(authorization)));
  }
  if (request.model == app.config.llm.model) {
    return answered(forward_local_model(std::move(state), std::move(request)));
  }
  return answered_sanitized(app, request, ticket, [&] {
    return process_non_streaming(std::move(state), std::move(request), std::move(authorization),
                                 std::move(ticket));
  });
}

// An exact miss that a stored answer to a similar latest user message may still serve:
// the embedding is fetched first, and only a miss goes on its way.
boost::asio::awaitable<http::Response> similar_or_routed(SharedState state, types::ChatCompletionRequest request,
                                                         std::optional<std::string> authorization,
                                                         CacheTicket ticket, std::string text, bool withhold_usage) {
  if (auto hit = co_await look_up_similar(*state, ticket, std::move(text), withhold_usage)) co_return std::move(*hit);
  co_return co_await routed(std::move(state), std::move(request), std::move(authorization), false,
                            std::move(ticket), std::string());
}

boost::asio::awaitable<http::Response> chat_parsed(SharedState state, http::Request req,
                                                   types::ChatCompletionRequest request);

// The large-body road: the frame holds only what the smaller road keeps as well.
boost::asio::awaitable<http::Response> chat_parsed_off_loop(SharedState state, http::Request req) {
  image::BlockingPool& pool = state->pipeline.blocking_pool();
  auto taken = co_await pool.run([&req] {
    auto read = take_chat_request(req);
    // The body is let go of here, off the loop too, unless a bypass sends it as it came.
    if (!bypass_requested(req.header("x-quellmir-bypass"))) std::string().swap(req.body);
    return read;
  });
  if (!taken) co_return std::move(taken.error());
  co_return co_await chat_parsed(std::move(state), std::move(req), std::move(*taken));
}

}  // namespace

// Not a coroutine, so that nothing of the intake (the request, its parse result, each
// path's temporaries: about 2.5 KiB of coroutine frame) is held while the answer lasts;
// only the chosen path's frame and `answered`'s small one wait on the upstream.
boost::asio::awaitable<http::Response> chat_completions(SharedState state, http::Request req) {
  if (req.body.size() >= kOffLoopBodyBytes && !req.body_too_large) {
    return chat_parsed_off_loop(std::move(state), std::move(req));
  }
  auto taken = take_chat_request(req);
  if (!taken) return ready(std::move(taken.error()));
  return chat_parsed(std::move(state), std::move(req), std::move(*taken));
}

namespace {

// The rest of the intake, once the body is read. Not a coroutine (see chat_completions).
boost::asio::awaitable<http::Response> chat_parsed(SharedState state, http::Request req,
                                                   types::ChatCompletionRequest request) {
  const bool bypass = bypass_requested(req.header("x-quellmir-bypass"));
  const bool stream = request.stream.value_or(false);
  // A bypassed answer that is not streamed goes upstream as the client's own bytes, now
  // known to be a valid request; every other path writes its request anew, and the
  // parsed bytes are not kept for the request's life as a second copy.
  std::string client_body;
  if (bypass && !stream) {
    client_body = std::move(req.body);
  } else {
    std::string().swap(req.body);
  }

  std::optional<std::string> authorization = visible_header_text(req.header("authorization"));
  state->requests_processed->increment();
  QLOG_INFO("quellmir::server",
            "Chat completion request: model={}, messages={}, stream={}, bypass={}",
            model_for_log(request.model), request.messages.size(), stream, bypass);

  // Requests bound for the upstream are looked up in the answer cache before anything
  // else is done with them.
  const AppState& app = *state;
  std::optional<CacheTicket> ticket;
  if (app.cache && !bypass && request.model != app.config.llm.model) {
    CacheLookup found = look_up_answer(app, request, authorization, req.header("cache-control"),
                                       req.header("x-quellmir-cache"));
    if (found.hit) return ready(std::move(*found.hit));
    if (found.similar_text) {
      return similar_or_routed(std::move(state), std::move(request), std::move(authorization),
                               std::move(*found.ticket), std::move(*found.similar_text), found.withhold_usage);
    }
    ticket = std::move(found.ticket);
  }
  return routed(std::move(state), std::move(request), std::move(authorization), bypass, std::move(ticket),
                std::move(client_body));
}

}  // namespace

}  // namespace quellmir::server
