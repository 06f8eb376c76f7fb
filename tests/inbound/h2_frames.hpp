#pragma once
// A frame-level HTTP/2 client for tests that need exact control of flow control, resets
// and disconnects. It encodes request headers as plain HPACK literals and reads only the
// server's indexed :status forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inbound/server_support.hpp"

namespace quellmir::http::testing {

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

enum FrameFlag : std::uint8_t {
  kEndStream = 0x1,
  kAck = 0x1,
  kEndHeaders = 0x4,
};

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;

  std::uint32_t u32_at(std::size_t i) const {
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data() + i);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
  /// The :status of a HEADERS frame when the server sent it in indexed form, else 0.
  unsigned indexed_status() const {
    if (type != kHeaders || payload.empty()) return 0;
    switch (static_cast<unsigned char>(payload[0])) {
      case 0x88: return 200;
      case 0x89: return 204;
      case 0x8a: return 206;
      case 0x8b: return 304;
      case 0x8c: return 400;
      case 0x8d: return 404;
      case 0x8e: return 500;
      default: return 0;
    }
  }
};

inline std::string frame_bytes(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                               std::string_view payload) {
  std::string out;
  const auto n = payload.size();
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
  out.append(payload);
  return out;
}

inline std::string u32_bytes(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  return out;
}

/// HPACK integer with an `bits`-bit prefix, the high bits of the first byte being `flags`.
inline void hpack_int(std::string& out, std::uint8_t flags, int bits, std::uint64_t v) {
  const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
  if (v < max) {
    out += static_cast<char>(flags | v);
    return;
  }
  out += static_cast<char>(flags | max);
  v -= max;
  while (v >= 128) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

inline void hpack_string(std::string& out, std::string_view s) {
  hpack_int(out, 0x00, 7, s.size());
  out.append(s);
}

/// Literal field without indexing; the name by static-table index, or literal when 0.
inline void hpack_field(std::string& out, std::uint64_t name_index, std::string_view name,
                        std::string_view value) {
  hpack_int(out, 0x00, 4, name_index);
  if (name_index == 0) hpack_string(out, name);
  hpack_string(out, value);
}

class H2Client {
 public:
  explicit H2Client(std::uint16_t port) : raw_(port) {}

  RawClient& raw() { return raw_; }

  /// Sends the preface and SETTINGS with the given initial stream window.
  bool handshake(std::uint32_t initial_window = 65535) {
    const std::string settings = std::string("\x00\x04", 2) + u32_bytes(initial_window);
    return raw_.send(std::string(kH2Preface) + frame_bytes(kSettings, 0, 0, settings));
  }

  /// Opens stream `id` with a request and further header fields (lower-case names); a
  /// body goes in one DATA frame.
  bool request(std::uint32_t id, std::string_view method, std::string_view path,
               std::string_view body = {},
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string block;
    if (method == "GET") {
      block += '\x82';
    } else if (method == "POST") {
      block += '\x83';
    } else {
      hpack_field(block, 2, {}, method);
    }
    block += '\x86';  // :scheme http
    hpack_field(block, 4, {}, path);
    hpack_field(block, 1, {}, "127.0.0.1");
    for (const auto& [name, value] : headers) hpack_field(block, 0, name, value);
    if (body.empty()) {
      return raw_.send(frame_bytes(kHeaders, kEndHeaders | kEndStream, id, block));
    }
    hpack_field(block, 28, {}, std::to_string(body.size()));
    return raw_.send(frame_bytes(kHeaders, kEndHeaders, id, block) +
                     frame_bytes(kData, kEndStream, id, body));
  }

  /// Opens stream `id` with a POST that declares `declared_length` body bytes; the body
  /// follows with data().
  bool open_upload(std::uint32_t id, std::string_view path, std::uint64_t declared_length) {
    std::string block = "\x83\x86";  // :method POST, :scheme http
    hpack_field(block, 4, {}, path);
    hpack_field(block, 1, {}, "127.0.0.1");
    hpack_field(block, 28, {}, std::to_string(declared_length));
    return raw_.send(frame_bytes(kHeaders, kEndHeaders, id, block));
  }

  bool data(std::uint32_t id, std::string_view payload, bool end_stream) {
    return raw_.send(frame_bytes(kData, end_stream ? kEndStream : 0, id, payload));
  }

  bool window_update(std::uint32_t stream, std::uint32_t increment) {
    return raw_.send(frame_bytes(kWindowUpdate, 0, stream, u32_bytes(increment)));
  }

  bool reset(std::uint32_t stream, std::uint32_t code) {
    return raw_.send(frame_bytes(kRstStream, 0, stream, u32_bytes(code)));
  }

  /// The next frame from the server; the server's SETTINGS are acknowledged on the way.
  std::optional<Frame> next_frame(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (buffer_.size() >= 9) {
        const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data());
        const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
        if (buffer_.size() >= 9 + length) {
          Frame f;
          f.type = p[3];
          f.flags = p[4];
          f.stream = ((std::uint32_t{p[5]} << 24) | (std::uint32_t{p[6]} << 16) |
                      (std::uint32_t{p[7]} << 8) | p[8]) & 0x7fffffff;
          f.payload = buffer_.substr(9, length);
          buffer_.erase(0, 9 + length);
          if (f.type == kSettings && (f.flags & kAck) == 0) raw_.send(frame_bytes(kSettings, kAck, 0, {}));
          return f;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      const auto got = raw_.receive_some(65536, left);
      if (got.empty()) return std::nullopt;
      buffer_ += got;
    }
  }

  /// Skips frames until one of `type` on `stream` arrives.
  std::optional<Frame> await_frame(std::uint8_t type, std::uint32_t stream,
                                   std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto f = next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!f) return std::nullopt;
      if (f->type == type && f->stream == stream) return f;
    }
    return std::nullopt;
  }

 private:
  RawClient raw_;
  std::string buffer_;
};

}  // namespace quellmir::http::testing
