#include "outbound/client_multi.hpp"

namespace quellmir::http::detail {

namespace {

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

error::HttpError builder_error(std::string_view url, std::string cause) {
  error::HttpError e;
  e.message = fmt::format("error building request for url ({})", text::redact_url(url));
  e.causes.push_back(std::move(cause));
  e.is_builder = true;
  return e;
}

// curl's receive buffer per transfer. curl polls the socket after every read to see
// whether more is waiting, so an answer that is already there costs two system calls
// per buffer's worth: with 16 KiB (curl's default) a 37 KB stream took three reads and
// three polls, with 64 KiB one of each. A slow stream writes only the first bytes of
// the buffer, and pages never written take no memory.
constexpr long kReceiveBuffer = 64 * 1024;

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

size_t Multi::header_cb(char* data, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  if (t.head_done_) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new head: an interim (1xx) one or the final one.
    t.headers_.clear();
    return len;
  }
  if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
      t.headers_.clear();
      return len;
    }
    head_done(t);
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers_.empty()) {
    auto& value = t.headers_.back().second;  // obsolete line folding
    value += ' ';
    value += trim(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.headers_.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t Multi::write_cb(char* data, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t.collect_) {
    if (len > t.limit_ - t.buffer_.size()) {
      t.too_large_ = true;
      std::string().swap(t.buffer_);
      return 0;  // fails the transfer; curl closes the connection mid-body
    }
    t.buffer_.append(data, len);
    return len;
  }
  if (t.chunk_waiter_.pending() && t.buffer_.empty()) {
    t.chunk_waiter_.complete(std::optional<std::string>(std::string(data, len)));
    return len;
  }
  if (!t.buffer_.empty() && t.buffer_.size() + len > kStreamBufferLimit) {
    // curl keeps these bytes and offers them again once the caller has pulled.
    t.paused_ = true;
    t.pauses_.fetch_add(1, std::memory_order_relaxed);
    return CURL_WRITEFUNC_PAUSE;
  }
  t.buffer_.append(data, len);
  if (t.buffer_.size() > t.peak_.load(std::memory_order_relaxed))
    t.peak_.store(t.buffer_.size(), std::memory_order_relaxed);
  return len;
}

std::expected<std::shared_ptr<Transfer>, error::HttpError> Multi::prepare(OutboundRequest req) {
  const std::string& url = req.url;
  // Callers send to the same few URLs; remember the last one that passed.
  thread_local std::string last_valid_url;
  if (url != last_valid_url) {
    CURLU* u = curl_url();
    if (!u) return std::unexpected(builder_error(url, "out of memory"));
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    char* scheme = nullptr;
    if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string scheme_text = scheme ? scheme : "";
    curl_free(scheme);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return std::unexpected(builder_error(url, curl_url_strerror(uc)));
    if (scheme_text != "http" && scheme_text != "https")
      return std::unexpected(builder_error(url, fmt::format("unsupported URL scheme `{}`", scheme_text)));
    last_valid_url = url;
  }
  if (!is_token(req.method)) return std::unexpected(builder_error(url, "invalid HTTP method"));
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) return std::unexpected(builder_error(url, fmt::format("invalid header name `{}`", name)));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected(builder_error(url, fmt::format("invalid value for header `{}`", name)));
    has_content_type = has_content_type || iequals(name, "content-type");
    has_expect = has_expect || iequals(name, "expect");
  }

  auto t = std::make_shared<Transfer>(pool_, url, std::move(req.body));
  t->easy_ = pool_->take();
  if (!t->easy_) return std::unexpected(builder_error(url, "could not create a transfer"));
  CURL* e = t->easy_;

  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t->header_list_, line.c_str());
    if (!next) return std::unexpected(builder_error(url, "out of memory"));
    t->header_list_ = next;
  }
  // An Expect: 100-continue would hold large bodies back for a second; a missing
  // content type would become curl's form encoding.
  for (const char* line : {has_expect ? nullptr : "Expect:", has_content_type ? nullptr : "Content-Type:"}) {
    if (!line) continue;
    curl_slist* next = curl_slist_append(t->header_list_, line);
    if (!next) return std::unexpected(builder_error(url, "out of memory"));
    t->header_list_ = next;
  }

  curl_easy_setopt(e, CURLOPT_URL, t->url_.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Proxies are never taken from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Multi::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Multi::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Multi::prereq_cb);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  // Connections outlive transfers; their sockets report to the multi handle.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Multi::open_cb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Multi::close_cb);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && t->body_.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_.data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const auto total = req.total_timeout.value_or(settings_.total_timeout);
  if (total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  if (settings_.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  if (settings_.idle_timeout)
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_timeout->count()));
  if (settings_.tcp_keepalive) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.tcp_keepalive->count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.tcp_keepalive->count()));
  }
  return t;
}

/// Starts `on_strand(multi, transfer, handler)` on the strand and completes when the
/// transfer answers the handler. Cancelling the caller abandons the whole transfer.

}  // namespace quellmir::http::detail
