#include "outbound/client.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "outbound/client_multi.hpp"

namespace quellmir::http {

namespace {

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// ---- ClientResponse ----

ClientResponse::ClientResponse(std::shared_ptr<detail::Multi> multi, std::shared_ptr<detail::Transfer> transfer)
    : multi_(std::move(multi)), transfer_(std::move(transfer)) {}

ClientResponse::ClientResponse(ClientResponse&& o) noexcept = default;

ClientResponse& ClientResponse::operator=(ClientResponse&& o) noexcept {
  if (this != &o) {
    ClientResponse gone(std::move(*this));
    multi_ = std::move(o.multi_);
    transfer_ = std::move(o.transfer_);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
  }
  return *this;
}

ClientResponse::~ClientResponse() {
  if (!transfer_) return;
  // An ended transfer is out of the multi handle; it can be let go right here.
  if (transfer_->settled_.load(std::memory_order_acquire)) return;
  // The transfer is ended and freed on the strand, where curl may touch it.
  auto strand = multi_->strand();
  asio::post(strand, [m = std::move(multi_), t = std::move(transfer_)]() mutable {
    m->cancel(t);
    t.reset();
  });
}

std::string ClientResponse::status_line() const {
  auto reason = reason_phrase(status_);
  return reason.empty() ? fmt::format("{}", status_) : fmt::format("{} {}", status_, reason);
}

std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (detail::iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::size_t ClientResponse::peak_buffered() const noexcept {
  return transfer_ ? transfer_->peak_.load(std::memory_order_relaxed) : 0;
}

std::size_t ClientResponse::pauses() const noexcept {
  return transfer_ ? transfer_->pauses_.load(std::memory_order_relaxed) : 0;
}

asio::awaitable<std::expected<std::string, error::HttpError>> ClientResponse::read_all(
    std::size_t max_bytes) {
  if (transfer_->settled_.load(std::memory_order_acquire)) {
    if (transfer_->error_) co_return std::unexpected(*transfer_->error_);
    if (transfer_->buffer_.size() > max_bytes) {
      std::string().swap(transfer_->buffer_);
      co_return std::unexpected(detail::Transfer::too_large_error(max_bytes));
    }
    std::string all = std::move(transfer_->buffer_);
    transfer_->buffer_.clear();
    co_return all;
  }
  co_return co_await detail::async_on_strand<detail::AllOutcome>(
      multi_, transfer_,
      [max_bytes](detail::Multi& m, const std::shared_ptr<detail::Transfer>& t, auto h) {
        m.read_all(t, std::move(h), max_bytes);
      },
      asio::use_awaitable);
}

std::optional<std::expected<std::optional<std::string>, error::HttpError>> ClientResponse::try_next_chunk() {
  if (!transfer_->settled_.load(std::memory_order_acquire)) return std::nullopt;
  if (!transfer_->buffer_.empty()) {
    std::string out = std::move(transfer_->buffer_);
    transfer_->buffer_.clear();
    return std::optional<std::string>(std::move(out));
  }
  if (transfer_->error_) return std::unexpected(*transfer_->error_);
  return std::optional<std::string>();
}

asio::awaitable<std::expected<std::optional<std::string>, error::HttpError>> ClientResponse::next_chunk() {
  if (auto ready = try_next_chunk()) co_return std::move(*ready);
  co_return co_await detail::async_on_strand<detail::ChunkOutcome>(
      multi_, transfer_,
      [](detail::Multi& m, const std::shared_ptr<detail::Transfer>& t, auto h) { m.next_chunk(t, std::move(h)); },
      asio::use_awaitable);
}

// ---- Client ----

struct Client::Engines {
  std::vector<std::shared_ptr<detail::Multi>> all;
  ClientSettings settings;
  std::atomic<std::size_t> next{0};
  /// The engines run on different io_contexts: prefer the caller's.
  bool per_context = false;

  const std::shared_ptr<detail::Multi>& pick(const asio::execution_context* caller) {
    if (all.size() == 1) return all.front();
    if (per_context) {
      for (const auto& m : all) {
        if (m->context() == caller) return m;
      }
    }
    return all[next.fetch_add(1, std::memory_order_relaxed) % all.size()];
  }
};

namespace {

error::HttpError engine_error(std::string cause) {
  error::HttpError e;
  e.message = "error building HTTP client";
  e.causes.push_back(std::move(cause));
  e.is_builder = true;
  return e;
}

}  // namespace

std::expected<Client, error::HttpError> Client::create(asio::any_io_executor executor, ClientSettings settings) {
  settings.engines = std::max(1u, settings.engines);
  return create(std::vector<asio::any_io_executor>(settings.engines, executor), settings);
}

std::expected<Client, error::HttpError> Client::create(const std::vector<asio::any_io_executor>& workers,
                                                       ClientSettings settings) {
  init_library_once();
  if (workers.empty()) return std::unexpected(engine_error("no executor to run on"));
  settings.engines = static_cast<unsigned>(workers.size());
  auto engines = std::make_shared<Engines>();
  engines->settings = settings;
  for (const auto& executor : workers) {
    auto multi = std::make_shared<detail::Multi>(executor, settings);
    if (!multi->init()) return std::unexpected(engine_error("curl_multi_init failed"));
    if (!engines->all.empty() && multi->context() != engines->all.front()->context()) {
      engines->per_context = true;
    }
    engines->all.push_back(std::move(multi));
  }
  return Client(std::move(engines));
}

const ClientSettings& Client::settings() const noexcept { return engines_->settings; }

asio::awaitable<std::expected<ClientResponse, error::HttpError>> Client::send(OutboundRequest request) const {
  const auto caller = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Multi> multi = engines_->pick(&asio::query(caller, asio::execution::context));
  auto prepared = multi->prepare(std::move(request));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::shared_ptr<detail::Transfer> t = std::move(*prepared);
  ClientResponse response(multi, t);
  auto head = co_await detail::async_on_strand<detail::HeadOutcome>(
      multi, std::move(t),
      [](detail::Multi& m, const std::shared_ptr<detail::Transfer>& tr, auto h) { m.start(tr, std::move(h)); },
      asio::use_awaitable);
  if (!head) co_return std::unexpected(std::move(head.error()));
  response.status_ = head->status;
  response.headers_ = std::move(head->headers);
  co_return response;
}

}  // namespace quellmir::http
