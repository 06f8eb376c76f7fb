#pragma once
// The HTTP/1.1 request parser and the limits of one request read; internal to src/http
// (and the fuzz target of the request reader). Sans-I/O: bytes go in through
// basic_parser::put, as Beast's read operations feed them.

#include <cstddef>
#include <cstdint>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "inbound/server.hpp"

namespace quellmir::http::detail {

/// Bytes of a request head (request line and fields). Trailer fields of a chunked body
/// draw on the same budget.
inline constexpr std::uint32_t kMaxHeadBytes = 8 * 1024;

/// Most bytes a connection holds read but not yet parsed: the head being read, the
/// chunk-size line or trailer section being waited for, pipelined requests read while
/// an answer streams. Beyond it the read fails with `buffer_overflow`.
inline constexpr std::size_t kMaxReadBuffer = 128 * 1024;

/// Beast's request parser with a string body, except for trailer fields: they are
/// counted against kMaxHeadBytes together with the head's fields (beyond it the parse
/// fails with `header_limit`) and dropped, never merged into the head a handler sees.
/// Beast's own parser merges them and throws std::length_error for a field of 64 KiB
/// or more, from inside a completion handler, where nothing can catch it.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using message_type = boost::beast::http::request<boost::beast::http::string_body>;

  RequestParser() { header_limit(kMaxHeadBytes); }
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  message_type& get() noexcept { return message_; }
  /// Field bytes seen so far, head and trailers (name, value and four bytes of framing
  /// each; the head limit itself counts the raw bytes, request line included).
  std::size_t field_bytes() const noexcept { return field_bytes_; }
  /// The part of field_bytes() that trailer fields took.
  std::size_t trailer_bytes() const noexcept { return trailer_bytes_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  void on_request_impl(verb method, string_view method_text, string_view target, int version,
                       error_code&) override {
    message_.target(target);
    if (method != verb::unknown) {
      message_.method(method);
    } else {
      message_.method_string(method_text);
    }
    message_.version(version);
  }

  void on_response_impl(int, string_view, int, error_code&) override {}

  void on_field_impl(field name, string_view name_text, string_view value,
                     error_code& ec) override {
    const std::size_t bytes = name_text.size() + value.size() + 4;
    field_bytes_ += bytes;
    if (!is_header_done()) {
      // The head as a whole is within kMaxHeadBytes already, so no field is long
      // enough for the insert to throw.
      message_.insert(name, name_text, value);
      return;
    }
    trailer_bytes_ += bytes;
    if (field_bytes_ > kMaxHeadBytes) ec = boost::beast::http::error::header_limit;
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code& ec) override {
    ec = {};
    // Room for the declared length and the spare bytes a JSON reader wants after the text
    // to parse it where it lies. The caller applies the body limit before the body is read.
    if (content_length) message_.body().reserve(static_cast<std::size_t>(*content_length) + kBodySpare);
  }

  // Appended, not resized then copied over: the body is never zero-filled first.
  std::size_t on_body_impl(string_view body, error_code& ec) override {
    ec = {};
    message_.body().append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }

  void on_finish_impl(error_code& ec) override { ec = {}; }

  message_type message_;
  std::size_t field_bytes_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace quellmir::http::detail
