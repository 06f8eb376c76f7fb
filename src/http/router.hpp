#pragma once
// Request dispatch by exact path, and the cross-origin layer around it.

#include <string>
#include <utility>
#include <vector>

#include "http/server.hpp"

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
/// `access-control-request-method`) are answered here and never reach `inner`; every other
/// answer gets `access-control-allow-origin: *`.
Handler with_cors(Handler inner);

}  // namespace quellmir::http
