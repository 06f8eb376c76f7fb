/*
 * Produces image bytes as strings in two ways. Pictures are described as convert arguments and go
 * through magick, which runs the program in a child process and hands back its standard output.
 * The PNG header and the JPEG metadata are instead put together byte by byte, with put32,
 * png_chunk and crc32 serving the PNG side. The data URL helpers pass their work on to the image
 * module.
 */
#include "support/image_fixtures.hpp"

#include <array>
#include <chrono>
#include <stdexcept>

#include "image/data_url.hpp"
#include "support/subprocess.hpp"

namespace quellmir::testing_support {
namespace {

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xffffffffu;
  // Reading bytes as unsigned keeps values from 0x80 up from being sign-extended into the upper
  // bits of the checksum.
  for (const unsigned char b : bytes) {
    c ^= b;
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

// Most significant byte first, as PNG requires: 900 becomes 00 00 03 84.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The length counts the data alone, while the checksum covers type and data. An empty chunk
// therefore still takes 12 bytes.
void png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put32(out, crc32(body));
}

}  // namespace

std::string magick(const std::vector<std::string>& args) {
  SpawnOptions options;
  options.args = args;
  options.env = {{"PATH", "/usr/bin:/bin"}, {"MAGICK_THREAD_LIMIT", "1"}};
  Subprocess convert("/usr/bin/convert", options);
  const auto status = convert.wait(std::chrono::seconds(60));
  // A missing status counts as failure just like a nonzero exit code, and convert's error output
  // goes into the message.
  if (!status || status->code != 0) throw std::runtime_error("convert failed: " + convert.err());
  return convert.out();
}

std::string screenshot_png(unsigned width, unsigned height) {
  // All measures scale with the size by integer division. For 1200x800 the top bar ends at y 66,
  // the side bar at x 240, and text of 20 points starts at x 300.
  std::vector<std::string> args = {"-size", std::to_string(width) + "x" + std::to_string(height), "xc:white",
                                   "-fill", "#3366cc", "-draw",
                                   "rectangle 0,0 " + std::to_string(width) + "," + std::to_string(height / 12),
                                   "-fill", "#eeeeee", "-draw",
                                   "rectangle 0," + std::to_string(height / 12) + " " + std::to_string(width / 5) +
                                       "," + std::to_string(height)};
  args.insert(args.end(), {"-fill", "black", "-font", "DejaVu-Sans", "-pointsize", std::to_string(height / 40)});
  for (unsigned i = 0; i < 12; ++i) {
    // Multiplying before dividing keeps the spacing even: at height 800 the lines sit at 133, 183
    // and so on to 683.
    args.insert(args.end(), {"-annotate", "+" + std::to_string(width / 4) + "+" + std::to_string(height / 6 + i * height / 16),
                             "error: expected ';' before '}' token in parser.cpp line " + std::to_string(100 + i)});
  }
  args.emplace_back("png:-");
  return magick(args);
}

// The "!" forces the exact size; without it the resize would keep the 3:2 shape of the small
// field.
std::string photo_jpeg(unsigned width, unsigned height) {
  // A small random field blown up: smooth colour, like a photo out of focus, with grain.
  return magick({"-size", "48x32", "xc:", "+noise", "Random", "-resize",
                 std::to_string(width) + "x" + std::to_string(height) + "!", "-attenuate", "0.3", "+noise",
                 "Gaussian", "-quality", "92", "jpg:-"});
}

std::string text_png(std::string_view text) {
  return magick({"-size", "900x160", "xc:white", "-fill", "black", "-font", "DejaVu-Sans", "-pointsize", "40",
                 "-annotate", "+30+100", std::string(text), "png:-"});
}

std::string with_gps_exif(std::string_view jpeg) {
  if (!jpeg.starts_with("\xff\xd8")) throw std::runtime_error("not a JPEG");
  // Little-endian TIFF: IFD0 with one entry (GPS IFD pointer), then the GPS IFD with
  // GPSLatitudeRef = "N".
  std::string tiff("II*\0\x08\0\0\0", 8);
  const auto le16 = [&](std::uint16_t v) {
    tiff += static_cast<char>(v & 0xff);
    tiff += static_cast<char>(v >> 8);
  };
  const auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) tiff += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  le16(1);
  // The pointer's value 26 is the offset of the GPS IFD from the TIFF start: 8 header bytes, 2 for
  // the entry count, 12 for this entry and 4 for the next-IFD link.
  le16(0x8825), le16(4), le32(1), le32(26);
  le32(0);
  le16(1);
  // The count of 2 includes the terminating zero; so short a value is stored in the entry itself,
  // padded to four bytes.
  le16(0x0001), le16(2), le32(2), tiff += std::string("N\0\0\0", 4);
  le32(0);
  std::string app1("Exif\0\0", 6);
  app1 += tiff;
  std::string out("\xff\xd8", 2);
  out += "\xff\xe1";
  // A segment length is big-endian and includes its own two bytes but not the marker: 6 + 44 bytes
  // here give 52.
  out += static_cast<char>((app1.size() + 2) >> 8);
  out += static_cast<char>((app1.size() + 2) & 0xff);
  out += app1;
  const std::string comment = "taken at home";
  out += "\xff\xfe";
  out += static_cast<char>((comment.size() + 2) >> 8);
  out += static_cast<char>((comment.size() + 2) & 0xff);
  out += comment;
  // Skips the start marker of the input, since one was already written.
  out += jpeg.substr(2);
  return out;
}

std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", "");
  png_chunk(out, "IEND", "");
  return out;
}

std::string data_url(std::string_view media_type, std::string_view bytes) {
  return image::make_data_url(media_type, bytes);
}

std::string data_url_bytes(std::string_view url) {
  const auto parts = image::split_data_url(url);
  // Malformed base64 also ends as an empty string, so callers cannot tell it from an empty
  // payload.
  if (!parts || !parts->base64) return {};
  return image::decode_base64(parts->payload).value_or(std::string());
}

}  // namespace quellmir::testing_support
