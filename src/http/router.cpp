#include "http/router.hpp"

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

// A free coroutine taking its shared owner by value, so the frame keeps the inner
// handler alive whatever becomes of the Handler object that started it.
asio::awaitable<Response> cors(std::shared_ptr<const Handler> inner, Request req) {
  if (is_preflight(req)) {
    co_return Response{.status = 200,
                       .headers = {{"access-control-allow-origin", "*"},
                                   {"access-control-allow-methods", "GET,POST,OPTIONS"},
                                   {"access-control-allow-headers", "*"}}};
  }
  Response res = co_await (*inner)(std::move(req));
  res.headers.emplace_back("access-control-allow-origin", "*");
  co_return res;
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

Handler with_cors(Handler inner) {
  auto shared = std::make_shared<const Handler>(std::move(inner));
  return [shared](Request req) { return cors(shared, std::move(req)); };
}

}  // namespace quellmir::http
