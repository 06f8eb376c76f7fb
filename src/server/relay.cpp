#include "server/relay.hpp"

// Interim: streaming is answered with an error until the relay lands.
namespace quellmir::server {

boost::asio::awaitable<std::expected<http::Response, error::ProxyError>> relay_stream(
    SharedState, types::ChatCompletionRequest, std::optional<std::string>) {
  co_return std::unexpected(error::ProxyError::upstream("streaming is not available yet"));
}

}  // namespace quellmir::server
