#pragma once
// A background check of whether the upstream host accepts TCP connections, for the log.

#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace quellmir::server {

/// Starts a detached probe of `target` ("host:port") on `executor` and returns at once.
/// It logs one line: reachable, unreachable with the reason, or timed out.
void tcp_probe(boost::asio::any_io_executor executor, std::string target,
               std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace quellmir::server
