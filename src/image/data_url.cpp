/*
 * Splits data: URLs into views, and converts between base64 text and raw bytes. Splitting leaves
 * the payload undecoded: a caller checks the base64 flag and then passes the payload to the
 * decoder. In the other direction, the URL writer calls the encoder itself. Both conversions rest
 * on one alphabet, from which the reverse lookup table is built at compile time, so they cannot
 * disagree.
 */
#include "image/data_url.hpp"

#include <array>
#include <cstdint>

namespace quellmir::image {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // -1 marks bytes outside the alphabet; zero would not do, since it is the value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

bool is_data_url(std::string_view url) noexcept {
  // The loop below indexes five characters, so shorter input has to leave here.
  if (url.size() < 5) return false;
  constexpr std::string_view scheme = "data:";
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (lower(url[i]) != scheme[i]) return false;
  }
  return true;
}

std::optional<DataUrl> split_data_url(std::string_view url) noexcept {
  if (!is_data_url(url)) return std::nullopt;
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // The scheme holds no comma, so comma is at least 5 and the subtraction cannot wrap.
  std::string_view head = url.substr(5, comma - 5);
  DataUrl out;
  out.payload = url.substr(comma + 1);
  const auto semicolon = head.find(';');
  // Without a semicolon the count is npos, and substr takes the whole head.
  out.media_type = head.substr(0, semicolon);
  if (semicolon != std::string_view::npos) {
    // The leading semicolon stays in, so the marker matches a whole parameter and not just the end
    // of a longer word.
    std::string_view params = head.substr(semicolon);
    // The base64 marker is the last parameter.
    constexpr std::string_view marker = ";base64";
    if (params.size() >= marker.size()) {
      const auto tail = params.substr(params.size() - marker.size());
      bool same = true;
      for (std::size_t i = 0; i < marker.size(); ++i) same = same && lower(tail[i]) == marker[i];
      out.base64 = same;
    }
  }
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Groups of four without white space, the common case, first.
  while (i + 4 <= n) {
    const auto a = kTable[static_cast<unsigned char>(text[i])];
    const auto b = kTable[static_cast<unsigned char>(text[i + 1])];
    const auto c = kTable[static_cast<unsigned char>(text[i + 2])];
    const auto d = kTable[static_cast<unsigned char>(text[i + 3])];
    // One negative value makes the OR negative. Breaking before i moves leaves the whole group to
    // the loop below, which handles white space, padding and bad bytes.
    if ((a | b | c | d) < 0) break;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
    i += 4;
  }
  bool padded = false;
  for (; i < n; ++i) {
    const char ch = text[i];
    if (is_space(ch)) continue;
    if (ch == '=') {
      padded = true;
      continue;
    }
    const auto v = kTable[static_cast<unsigned char>(ch)];
    if (v < 0 || padded) return std::nullopt;
    // Old bits may shift out of the top; fewer than 8 are still pending. "TQ==" gives 19 and 16,
    // so acc is 1232 with 12 bits, and 1232 >> 4 yields 77, 'M'.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits are 4 after two characters of a group and 2 after three; both are dropped.
  if (bits >= 6) return std::nullopt;  // one character alone carries no byte
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" alone gives indexes 19 and 16, then two pads, "TQ==".
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string make_data_url(std::string_view media_type, std::string_view bytes) {
  std::string out;
  // 5 for the scheme, 8 for ";base64,", and four characters per started group of three bytes.
  out.reserve(5 + media_type.size() + 8 + (bytes.size() + 2) / 3 * 4);
  out += "data:";
  out += media_type;
  out += ";base64,";
  out += encode_base64(bytes);
  return out;
}

}  // namespace quellmir::image
