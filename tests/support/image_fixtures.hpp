#pragma once
// Test images made at run time: ImageMagick's convert for pictures, a few bytes by hand
// for what convert will not write (EXIF with GPS, a header that lies about its size).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quellmir::testing_support {

/// Runs convert with `args` (the last one names the output, e.g. "png:-") and returns
/// what it wrote on standard output. Throws std::runtime_error when it fails.
std::string magick(const std::vector<std::string>& args);

/// A screenshot-like PNG: white, flat coloured boxes and lines of text.
std::string screenshot_png(unsigned width, unsigned height);
/// A photo-like JPEG (smooth random colour) at quality 92.
std::string photo_jpeg(unsigned width, unsigned height);
/// `text` in black on white, large enough to read.
std::string text_png(std::string_view text);

/// `jpeg` with an EXIF block holding a GPS latitude reference ("N") and a comment
/// segment, both right after the start marker.
std::string with_gps_exif(std::string_view jpeg);

/// A PNG signature and header declaring `width` x `height` (8-bit RGB), followed by an
/// empty image data chunk and the end chunk: readable as a header, never as pixels.
std::string png_header_only(std::uint32_t width, std::uint32_t height);

/// "data:{media_type};base64,{bytes in base64}".
std::string data_url(std::string_view media_type, std::string_view bytes);

/// The bytes of a base64 data: URL; empty when it is none.
std::string data_url_bytes(std::string_view url);

}  // namespace quellmir::testing_support
