#pragma once
// The HTTP/1.1 request parser and the limits of one request read; internal to src/http
// (and the fuzz target of the request reader). Sans-I/O: bytes go in through
// basic_parser::put, as Beast's read operations feed them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "inbound/server.hpp"
#include "text/small_pool.hpp"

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
///
/// Transfer codings are checked as the head ends: a list whose final coding is not
/// `chunked` (or that names `chunked` twice, or comes with HTTP/1.0) cannot be framed,
/// and one that names any other coding is one this server does not decode; either fails
/// the head with `bad_transfer_encoding`, and framing_fault() tells the two apart.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  /// The head's fields come from the thread's small-block pool: they are freed once
  /// copied into the Request, and the next request's take the same blocks.
  using message_type =
      boost::beast::http::request<boost::beast::http::string_body,
                                  boost::beast::http::basic_fields<text::SmallPoolAllocator<char>>>;

  /// Why a head's transfer codings were refused.
  enum class FramingFault : std::uint8_t { None, Unframed, UnknownCoding };

  RequestParser() { header_limit(kMaxHeadBytes); }
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  message_type& get() noexcept { return message_; }
  /// Field bytes seen so far, head and trailers (name, value and four bytes of framing
  /// each; the head limit itself counts the raw bytes, request line included).
  std::size_t field_bytes() const noexcept { return field_bytes_; }
  /// The part of field_bytes() that trailer fields took.
  std::size_t trailer_bytes() const noexcept { return trailer_bytes_; }
  /// The reason the head failed with `bad_transfer_encoding`, if it was ours.
  FramingFault framing_fault() const noexcept { return framing_fault_; }
  /// Tells whether the unparsed bytes `rest` of a chunked body, while no chunk's data is
  /// being read, hold a line ended by a bare LF: the parser waits for a CRLF that such a
  /// client never sends.
  bool bare_lf_in_framing(std::string_view rest) const noexcept {
    if (!chunked() || chunk_left_ > 0 || is_done()) return false;
    for (std::size_t i = rest.find('\n'); i != std::string_view::npos; i = rest.find('\n', i + 1)) {
      if (i == 0 || rest[i - 1] != '\r') return true;
    }
    return false;
  }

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
      if (name == field::transfer_encoding) note_codings(value);
      // The head as a whole is within kMaxHeadBytes already, so no field is long
      // enough for the insert to throw.
      message_.insert(name, name_text, value);
      return;
    }
    trailer_bytes_ += bytes;
    if (field_bytes_ > kMaxHeadBytes) ec = boost::beast::http::error::header_limit;
  }

  void on_header_impl(error_code& ec) override {
    if (!saw_coding_) return;
    if (!last_is_chunked_ || chunked_twice_ || message_.version() < 11) {
      framing_fault_ = FramingFault::Unframed;
    } else if (other_coding_) {
      framing_fault_ = FramingFault::UnknownCoding;
    }
    if (framing_fault_ != FramingFault::None) ec = boost::beast::http::error::bad_transfer_encoding;
  }

  // Reads one transfer-encoding field: a comma-separated list of codings, each maybe
  // with parameters. Only a bare `chunked` is decoded here; `identity` is obsolete and
  // counts as any other coding.
  void note_codings(string_view value) {
    saw_coding_ = true;
    // A field that lists nothing still promises a coding.
    last_is_chunked_ = false;
    std::string_view rest(value.data(), value.size());
    while (!rest.empty()) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      std::string_view coding = rest.substr(0, comma);
      rest.remove_prefix(std::min(rest.size(), comma + 1));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty()) continue;
      const bool chunked = boost::beast::iequals(coding, "chunked");
      if (chunked && seen_chunked_) chunked_twice_ = true;
      if (!chunked) other_coding_ = true;
      seen_chunked_ = seen_chunked_ || chunked;
      last_is_chunked_ = chunked;
    }
  }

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

  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override {
    chunk_left_ = size;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    const std::size_t taken = on_body_impl(body, ec);
    chunk_left_ -= std::min<std::uint64_t>(chunk_left_, taken);
    return taken;
  }

  void on_finish_impl(error_code& ec) override { ec = {}; }

  message_type message_;
  std::size_t field_bytes_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::uint64_t chunk_left_ = 0;  // data bytes of the current chunk not yet read
  bool saw_coding_ = false;
  bool seen_chunked_ = false;
  bool last_is_chunked_ = false;
  bool chunked_twice_ = false;
  bool other_coding_ = false;
  FramingFault framing_fault_ = FramingFault::None;
};

}  // namespace quellmir::http::detail
