#include "http/router.hpp"

#include <memory>

namespace quellmir::http {

namespace {

using Routes = std::vector<std::pair<std::string, Handler>>;

// Free coroutines take shared owners by value, so the frame keeps what it uses alive
// whatever becomes of the Handler object that started it.
asio::awaitable<Response> dispatch(std::shared_ptr<const Routes> routes, Request req) {
  for (const auto& [path, handler] : *routes) {
    if (path == req.path) co_return co_await handler(std::move(req));
  }
  co_return Response{.status = 404};
}

bool is_preflight(const Request& req) {
  return req.method == "OPTIONS" && req.header("origin") &&
         req.header("access-control-request-method");
}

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

Handler Router::into_handler() && {
  auto routes = std::make_shared<const Routes>(std::move(routes_));
  return [routes](Request req) { return dispatch(routes, std::move(req)); };
}

Handler with_cors(Handler inner) {
  auto shared = std::make_shared<const Handler>(std::move(inner));
  return [shared](Request req) { return cors(shared, std::move(req)); };
}

}  // namespace quellmir::http
