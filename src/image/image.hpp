#pragma once
// Image work for requests that leave the workstation: one encoded image in, a smaller one
// without private metadata out, or the reason it stays as it came. Every function here
// blocks (decoding, encoding, OCR): call them on the blocking pool, never on an event loop.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellmir::image {

enum class Format : std::uint8_t { Unknown, Png, Jpeg, Gif, Webp, Bmp };

/// The format named by the leading bytes (the file's signature), whatever its label says.
Format sniff(std::string_view bytes) noexcept;
/// "png", "jpeg", …; "unknown" for Unknown.
std::string_view format_name(Format format) noexcept;
/// "image/png", …; "application/octet-stream" for Unknown.
std::string_view mime_type(Format format) noexcept;
/// Whether one of `extensions` (".png", ".JPG", …; case-insensitive) names `format`.
bool allowed(Format format, const std::vector<std::string>& extensions);

struct Settings {
  /// The longer side at most this, never scaled up; 0 keeps every size.
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  /// Remove EXIF (GPS included), XMP, IPTC and comments; the colour profile is converted
  /// to sRGB on the way.
  bool strip_metadata = true;
  std::vector<std::string> allowed_extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  /// Images declaring more pixels than this are refused before any decoding.
  std::uint64_t max_pixels = 40'000'000;
};

struct Shrunk {
  enum class Status : std::uint8_t {
    Smaller,    ///< `bytes` holds the re-encoded image, smaller than the input
    AsItCame,   ///< the input is already the best to send
    NotAllowed, ///< a type outside `allowed_extensions`: passed on unchanged
    Failed,     ///< unreadable or refused input: passed on unchanged, `reason` says why
  };
  Status status = Status::AsItCame;
  Format format = Format::Unknown;  ///< of `bytes` when Smaller, else of the input
  std::string bytes;
  bool resized = false;
  std::uint32_t width = 0;  ///< of the image sent
  std::uint32_t height = 0;
  std::string reason;
};

/// Decodes `bytes` (header checked first: more than `max_pixels` or an animation is not
/// decoded), scales the longer side down to `max_dimension`, drops metadata when asked,
/// and encodes as JPEG (when nothing is transparent) or PNG, whichever is smaller. The
/// input is kept when it is the smallest and needs no scaling and no stripping.
Shrunk shrink(std::string_view bytes, const Settings& settings);

/// What a reader of the file sees: its header and metadata field names.
struct Info {
  Format format = Format::Unknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bands = 0;
  std::uint32_t pages = 1;
  /// Metadata field names as the decoder reports them ("exif-data", "exif-ifd3-GPSLatitude", …).
  std::vector<std::string> fields;
};
/// The header of `bytes`; nothing when it cannot be read.
std::optional<Info> inspect(std::string_view bytes);

/// Text found by OCR and its mean word confidence in [0, 1].
struct Recognized {
  std::string text;
  float confidence = 0.0f;
};
/// Runs English OCR over the image (grey, at most `max_dimension` on its longer side
/// when that is not 0). The engine is loaded once per calling thread.
std::expected<Recognized, std::string> recognize_text(std::string_view bytes, std::uint32_t max_dimension);

/// Starts the image library once per process (idempotent, thread-safe): no operation
/// cache, one thread per operation (the blocking pool gives the parallelism).
void start_library();

}  // namespace quellmir::image
