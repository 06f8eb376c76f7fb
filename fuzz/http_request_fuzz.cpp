// Feeds arbitrary bytes to the inbound HTTP/1.1 request reader with the server's limits,
// the way a connection reads: the bytes arrive in slices (the first input byte picks
// their size) into a read buffer capped as the server caps it, a parser reads the head,
// then the body under the body limit, and pipelined requests follow on the same bytes.
// Checks, for every input:
// - nothing throws (an escaped exception ended the process once);
// - the read buffer never holds more than its cap;
// - a head is never read whole with transfer codings the server refuses;
// - a request that is read whole has no trailer fields among its fields, trailers only
//   when head and trailers fit the head limit together, and a body within the limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "inbound/request_parser.hpp"
#include "inbound/server.hpp"

namespace bhttp = boost::beast::http;
using quellmir::http::kMaxRequestBody;
using quellmir::http::detail::kMaxHeadBytes;
using quellmir::http::detail::kMaxReadBuffer;
using quellmir::http::detail::RequestParser;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Wire {
  std::string_view rest;
  std::size_t slice;

  // Moves up to `room` bytes (and at most one slice) into `buffer`; false at the end.
  bool read(boost::beast::flat_buffer& buffer) {
    if (rest.empty()) return false;
    const std::size_t room =
        std::min<std::size_t>(std::max<std::size_t>(512, buffer.capacity() - buffer.size()),
                              buffer.max_size() - buffer.size());
    if (room == 0) return false;
    const std::size_t n = std::min({room, slice, rest.size(), std::size_t{65536}});
    auto space = buffer.prepare(n);
    std::copy_n(rest.data(), n, static_cast<char*>(space.data()));
    buffer.commit(n);
    rest.remove_prefix(n);
    return true;
  }
};

// Parses until `done()` or a failure, reading more when the parser needs it. True when
// `done()` was reached.
template <class Done>
bool parse(RequestParser& parser, boost::beast::flat_buffer& buffer, Wire& wire, Done done) {
  while (!done()) {
    boost::system::error_code ec;
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      check(buffer.size() <= kMaxReadBuffer);
      // A refused head fails the read even though the parser has seen all of it (and,
      // with no body framed, counts the message as done), as the server's head read does.
      if (ec && ec != bhttp::error::need_more) return false;
      if (done()) return true;
      // The server refuses a chunk line ended by a bare LF rather than wait for a CRLF.
      const std::string_view rest(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (parser.bare_lf_in_framing(rest)) return false;
    }
    if (buffer.size() >= buffer.max_size()) return false;  // buffer_overflow: 431
    if (!wire.read(buffer)) {
      if (parser.got_some()) parser.put_eof(ec);
      return !ec && done();
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Slices of 1 to 8192 bytes, sized by the first byte.
  Wire wire{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
            std::size_t{1} << (data[0] % 14)};
  boost::beast::flat_buffer buffer(kMaxReadBuffer);

  for (int request = 0; request < 16; ++request) {
    RequestParser parser;
    parser.body_limit(boost::none);
    if (!parse(parser, buffer, wire, [&] { return parser.is_header_done(); })) return 0;
    // A head whose transfer codings were refused never counts as read.
    check(parser.framing_fault() == RequestParser::FramingFault::None);
    const std::size_t head_fields =
        static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end()));
    if (!parser.is_done()) {
      const auto length = parser.content_length();
      if (length && *length > kMaxRequestBody) return 0;  // refused before the body
      parser.body_limit(kMaxRequestBody);
      parser.eager(true);
      if (!parse(parser, buffer, wire, [&] { return parser.is_done(); })) return 0;
    }
    auto& message = parser.get();
    check(message.body().size() <= kMaxRequestBody);
    // Trailers are taken only while the head and they fit the head's budget together.
    if (parser.trailer_bytes() > 0) check(parser.field_bytes() <= kMaxHeadBytes);
    // Trailers were counted, not merged.
    check(static_cast<std::size_t>(std::distance(message.begin(), message.end())) == head_fields);
    if (!message.keep_alive()) return 0;
  }
  return 0;
}
