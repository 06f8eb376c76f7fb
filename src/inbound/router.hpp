#pragma once
// Request dispatch by exact path, and the cross-origin layer around it.

#include <string>
#include <utility>
#include <vector>

#include "inbound/access.hpp"
#include "inbound/server.hpp"

namespace quellmir::http {

/// Dispatches on the exact request path (no trailing-slash variant, no prefix match),
/// then on the subtrees added with `route_below`. Every method reaches the route's
/// handler; any other path is answered 404 with an empty body.
class Router {
 public:
  /// Adds a route; a path added twice keeps its first handler.
  Router& route(std::string path, Handler handler);
  /// Adds a route for `path` itself and every path below it (`path` + "/" + anything).
  Router& route_below(std::string path, Handler handler);
  /// Freezes the table into one handler.
  Handler into_handler() &&;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<std::pair<std::string, Handler>> subtrees_;
};

/// Wraps `inner` in the cross-origin layer: preflight requests (OPTIONS with `origin` and
/// `access-control-request-method`) are answered here and never reach `inner`, with the
/// allow headers only when `origins` allows the origin (403 otherwise). Every other answer
/// to a request from an allowed origin gets `access-control-allow-origin`: "*" when
/// every origin is allowed, else the origin itself and `vary: origin`.
Handler with_cors(Handler inner, OriginPolicy origins);

/// Wraps `inner` in a check of the request's host (`host`, or `:authority` over HTTP/2):
/// a host that `hosts` does not allow is answered 421 with a plain-text reason. A request
/// without any host passes.
Handler with_host_check(Handler inner, HostPolicy hosts);

}  // namespace quellmir::http
