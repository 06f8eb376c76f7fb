#include "inbound/router.hpp"

#include <memory>
#include <string_view>

namespace quellmir::http {

namespace {

using Routes = std::vector<std::pair<std::string, Handler>>;

struct Table {
  Routes exact;
  Routes subtrees;
};

bool is_below(std::string_view path, std::string_view root) {
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

asio::awaitable<Response> not_found(Request) { co_return Response{.status = 404}; }

// The route's own awaitable is handed back, without a coroutine frame of the router's
// around it; the handler, kept alive by `routes`, must outlive the call as any Handler.
asio::awaitable<Response> dispatch(const Table& table, Request req) {
  for (const auto& [path, handler] : table.exact) {
    if (path == req.path) return handler(std::move(req));
  }
  for (const auto& [root, handler] : table.subtrees) {
    if (is_below(req.path, root)) return handler(std::move(req));
  }
  return not_found(std::move(req));
}

bool is_preflight(const Request& req) {
  return req.method == "OPTIONS" && req.header("origin") &&
         req.header("access-control-request-method");
}

Response plain_refusal(unsigned status, std::string text) {
  return Response{.status = status,
                  .headers = {{"content-type", "text/plain; charset=utf-8"}},
                  .body = std::move(text)};
}

struct CorsLayer {
  Handler inner;
  OriginPolicy origins;
};

// The allow-origin fields for a request from `origin`; empty when it is not allowed.
std::vector<std::pair<std::string, std::string>> allow_origin(const OriginPolicy& origins,
                                                              std::optional<std::string_view> origin) {
  if (origins.allows_any()) return {{"access-control-allow-origin", "*"}};
  if (!origin || !origins.allows(*origin)) return {};
  return {{"access-control-allow-origin", std::string(*origin)}, {"vary", "origin"}};
}

// A free coroutine taking its shared owner by value, so the frame keeps the inner
// handler alive whatever becomes of the Handler object that started it.
asio::awaitable<Response> cors(std::shared_ptr<const CorsLayer> layer, Request req) {
  auto allowed = allow_origin(layer->origins, req.header("origin"));
  if (is_preflight(req)) {
    if (allowed.empty()) co_return plain_refusal(403, "Origin not allowed");
    allowed.emplace_back("access-control-allow-methods", "GET,POST,OPTIONS");
    allowed.emplace_back("access-control-allow-headers", "*");
    co_return Response{.status = 200, .headers = std::move(allowed)};
  }
  Response res = co_await layer->inner(std::move(req));
  for (auto& field : allowed) res.headers.push_back(std::move(field));
  co_return res;
}

struct HostLayer {
  Handler inner;
  HostPolicy hosts;
};

asio::awaitable<Response> misdirected() {
  co_return plain_refusal(421, "Host not allowed: add it to server.allowed-hosts to serve it");
}

// Hands back the inner handler's own awaitable, as dispatch does; the layer outlives
// the call as any Handler.
asio::awaitable<Response> check_host(const HostLayer& layer, Request req) {
  const auto host = req.header("host");
  if (host && !layer.hosts.allows(*host)) return misdirected();
  return layer.inner(std::move(req));
}

}  // namespace

Router& Router::route(std::string path, Handler handler) {
  for (const auto& r : routes_) {
    if (r.first == path) return *this;
  }
  routes_.emplace_back(std::move(path), std::move(handler));
  return *this;
}

Router& Router::route_below(std::string path, Handler handler) {
  for (const auto& r : subtrees_) {
    if (r.first == path) return *this;
  }
  subtrees_.emplace_back(std::move(path), std::move(handler));
  return *this;
}

Handler Router::into_handler() && {
  auto table = std::make_shared<const Table>(Table{std::move(routes_), std::move(subtrees_)});
  return [table](Request req) { return dispatch(*table, std::move(req)); };
}

Handler with_cors(Handler inner, OriginPolicy origins) {
  auto shared = std::make_shared<const CorsLayer>(CorsLayer{std::move(inner), std::move(origins)});
  return [shared](Request req) { return cors(shared, std::move(req)); };
}

Handler with_host_check(Handler inner, HostPolicy hosts) {
  auto shared = std::make_shared<const HostLayer>(HostLayer{std::move(inner), std::move(hosts)});
  return [shared](Request req) { return check_host(*shared, std::move(req)); };
}

}  // namespace quellmir::http
