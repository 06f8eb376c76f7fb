#include "image/image.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>

#include <fmt/format.h>
#include <tesseract/baseapi.h>
#include <vips/vips.h>

namespace quellmir::image {
namespace {

struct Unref {
  void operator()(VipsImage* image) const noexcept { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

struct GFree {
  void operator()(void* p) const noexcept { g_free(p); }
};

// The library's error text for the operation that just failed on this thread. The
// buffer is process-wide: another thread's message may come along, which only makes the
// reason longer.
std::string error_text() {
  std::unique_ptr<char, GFree> text(vips_error_buffer_copy());
  std::string out = text ? text.get() : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  std::replace(out.begin(), out.end(), '\n', ' ');
  if (out.empty()) out = "no reason given";
  return out;
}

Shrunk failed(Shrunk out, std::string reason) {
  out.status = Shrunk::Status::Failed;
  out.reason = std::move(reason);
  out.bytes.clear();
  return out;
}

// Whether the header carries anything private: EXIF (GPS included), XMP, IPTC or a
// comment. The colour profile does not count.
bool has_private_metadata(VipsImage* image) {
  std::unique_ptr<gchar*, void (*)(gchar**)> fields(vips_image_get_fields(image), g_strfreev);
  for (gchar** f = fields.get(); f != nullptr && *f != nullptr; ++f) {
    const std::string_view name(*f);
    if (name.starts_with("exif-") || name.starts_with("xmp-") || name.starts_with("iptc-") ||
        name.find("comment") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Colours as sRGB: an embedded profile is applied, CMYK converted.
ImagePtr to_srgb(ImagePtr image) {
  VipsImage* out = nullptr;
  if (vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) != 0) {
    if (vips_icc_transform(image.get(), &out, "srgb", "embedded", TRUE, nullptr) == 0) return ImagePtr(out);
    // A profile the colour engine cannot read: the pixels go as they are.
    vips_error_clear();
  }
  if (image->Type == VIPS_INTERPRETATION_CMYK) {
    if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return nullptr;
    return ImagePtr(out);
  }
  return image;
}

// Whether the file holds lossy compressed pixels (a JPEG, or a WebP of the lossy kind).
bool lossy(std::string_view bytes, Format format) {
  if (format == Format::Jpeg) return true;
  return format == Format::Webp && bytes.size() >= 16 && bytes.substr(12, 4) == "VP8 ";
}

// 8 bits per band, so that both encoders take it and PNG stays small.
ImagePtr to_eight_bits(ImagePtr image) {
  if (image->BandFmt == VIPS_FORMAT_UCHAR) return image;
  VipsImage* out = nullptr;
  const VipsInterpretation target =
      image->Bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (vips_colourspace(image.get(), &out, target, nullptr) != 0) return nullptr;
  ImagePtr converted(out);
  if (converted->BandFmt == VIPS_FORMAT_UCHAR) return converted;
  if (vips_cast_uchar(converted.get(), &out, nullptr) != 0) return nullptr;
  return ImagePtr(out);
}

// Drops an alpha band that is opaque everywhere; `transparent` tells whether one is left.
ImagePtr without_unused_alpha(ImagePtr image, bool& transparent) {
  transparent = false;
  if (!vips_image_hasalpha(image.get())) return image;
  VipsImage* alpha = nullptr;
  if (vips_extract_band(image.get(), &alpha, image->Bands - 1, nullptr) != 0) return nullptr;
  ImagePtr alpha_band(alpha);
  double least = 0;
  if (vips_min(alpha_band.get(), &least, nullptr) != 0) return nullptr;
  if (least < 255.0) {
    transparent = true;
    return image;
  }
  VipsImage* colour = nullptr;
  if (vips_extract_band(image.get(), &colour, 0, "n", image->Bands - 1, nullptr) != 0) return nullptr;
  return ImagePtr(colour);
}

// Empty when the encoder fails.
std::string encode(VipsImage* image, Format format, const Settings& settings) {
  void* buffer = nullptr;
  size_t length = 0;
  const gboolean strip = settings.strip_metadata ? TRUE : FALSE;
  int rc = -1;
  if (format == Format::Jpeg) {
    rc = vips_jpegsave_buffer(image, &buffer, &length, "Q", static_cast<int>(settings.jpeg_quality),
                              "strip", strip, "optimize_coding", TRUE, nullptr);
  } else {
    // Level 2: a 1024 px screenshot in 9 ms and 125 KB, against 22 ms and 107 KB at 6.
    rc = vips_pngsave_buffer(image, &buffer, &length, "strip", strip, "compression", 2, nullptr);
  }
  if (rc != 0) return {};
  std::unique_ptr<void, GFree> owned(buffer);
  return std::string(static_cast<const char*>(buffer), length);
}

// Decoding that takes longer than this is stopped: a file built to be slow must not hold a
// pool thread.
constexpr double kDecodeSeconds = 10.0;

// Output rows asked of the scaler at a time, on the calling thread: each strip pulls only
// the input rows it needs. The library's own sink works in larger strips and holds more
// of the input at once (its buffers peaked at 9.7 MiB against 7.2 for a 4000x3000 photo
// scaled to 1024 px).
constexpr int kStripRows = 8;

void free_pixels(VipsImage*, void* pixels) { g_free(pixels); }

// Evaluates `image` into memory strip by strip on the calling thread; nothing and
// `late` set when it takes longer than kDecodeSeconds.
ImagePtr render(VipsImage* image, bool& late) {
  late = false;
  const std::size_t row = VIPS_IMAGE_SIZEOF_LINE(image);
  const std::size_t size = row * static_cast<std::size_t>(image->Ysize);
  void* pixels = g_try_malloc(size);
  if (pixels == nullptr) {
    vips_error("quellmir", "out of memory for %zu bytes", size);
    return nullptr;
  }
  std::unique_ptr<void, GFree> owned(pixels);
  std::unique_ptr<VipsRegion, void (*)(VipsRegion*)> region(vips_region_new(image),
                                                            [](VipsRegion* r) { g_object_unref(r); });
  if (!region) return nullptr;
  std::unique_ptr<GTimer, void (*)(GTimer*)> timer(g_timer_new(), g_timer_destroy);
  for (int top = 0; top < image->Ysize; top += kStripRows) {
    if (g_timer_elapsed(timer.get(), nullptr) > kDecodeSeconds) {
      late = true;
      return nullptr;
    }
    VipsRect strip{0, top, image->Xsize, std::min(kStripRows, image->Ysize - top)};
    if (vips_region_prepare(region.get(), &strip) != 0) return nullptr;
    for (int y = 0; y < strip.height; ++y) {
      std::memcpy(static_cast<char*>(pixels) + row * static_cast<std::size_t>(top + y),
                  VIPS_REGION_ADDR(region.get(), 0, top + y), row);
    }
  }
  ImagePtr out(vips_image_new_from_memory(pixels, size, image->Xsize, image->Ysize, image->Bands, image->BandFmt));
  if (!out) return nullptr;
  // The pixels belong to the new image from here on.
  g_signal_connect(out.get(), "postclose", G_CALLBACK(free_pixels), owned.release());
  out->Type = image->Type;
  out->Xres = image->Xres;
  out->Yres = image->Yres;
  // The metadata (orientation, profile, EXIF, …) comes along, copied: the new image must
  // not refer to `image`, which goes away before it.
  static constexpr std::array<std::string_view, 11> kBuiltIn = {
      "width", "height", "bands", "format", "coding", "interpretation",
      "xoffset", "yoffset", "xres", "yres", "filename"};
  std::unique_ptr<gchar*, void (*)(gchar**)> fields(vips_image_get_fields(image), g_strfreev);
  for (gchar** f = fields.get(); f != nullptr && *f != nullptr; ++f) {
    if (std::find(kBuiltIn.begin(), kBuiltIn.end(), std::string_view(*f)) != kBuiltIn.end()) continue;
    GValue value = G_VALUE_INIT;
    if (vips_image_get(image, *f, &value) != 0) {
      vips_error_clear();
      continue;
    }
    vips_image_set(out.get(), *f, &value);
    g_value_unset(&value);
  }
  return out;
}

std::uint32_t page_height(VipsImage* image) {
  return static_cast<std::uint32_t>(vips_image_get_page_height(image));
}

}  // namespace

Format sniff(std::string_view b) noexcept {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (b.starts_with("\xff\xd8\xff")) return Format::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::Gif;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::Webp;
  if (b.size() >= 26 && b.starts_with("BM")) return Format::Bmp;
  return Format::Unknown;
}

std::string_view format_name(Format format) noexcept {
  switch (format) {
    case Format::Unknown: return "unknown";
    case Format::Png: return "png";
    case Format::Jpeg: return "jpeg";
    case Format::Gif: return "gif";
    case Format::Webp: return "webp";
    case Format::Bmp: return "bmp";
  }
  return "unknown";
}

std::string_view mime_type(Format format) noexcept {
  switch (format) {
    case Format::Unknown: return "application/octet-stream";
    case Format::Png: return "image/png";
    case Format::Jpeg: return "image/jpeg";
    case Format::Gif: return "image/gif";
    case Format::Webp: return "image/webp";
    case Format::Bmp: return "image/bmp";
  }
  return "application/octet-stream";
}

bool allowed(Format format, const std::vector<std::string>& extensions) {
  const auto names = [&]() -> std::vector<std::string_view> {
    switch (format) {
      case Format::Unknown: return {};
      case Format::Png: return {".png"};
      case Format::Jpeg: return {".jpg", ".jpeg"};
      case Format::Gif: return {".gif"};
      case Format::Webp: return {".webp"};
      case Format::Bmp: return {".bmp"};
    }
    return {};
  }();
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
             return lower(x) == y;
           });
  };
  for (const auto& e : extensions) {
    for (const auto n : names) {
      if (same(e, n)) return true;
    }
  }
  return false;
}

void start_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Started once and never shut down: the library's type system and thread pools live
    // as long as the process.
    if (VIPS_INIT("quellmir") != 0) return;
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_concurrency_set(1);
  });
}

Shrunk shrink(std::string_view bytes, const Settings& settings) {
  start_library();
  Shrunk out;
  out.format = sniff(bytes);
  if (out.format == Format::Unknown) return failed(std::move(out), "not an image type quellmir knows");
  if (!allowed(out.format, settings.allowed_extensions)) {
    out.status = Shrunk::Status::NotAllowed;
    out.reason = fmt::format("{} is not in allowed-extensions", format_name(out.format));
    return out;
  }

  // The header alone: size and frames are judged before a pixel is decoded.
  ImagePtr header(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                             "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
  if (!header) return failed(std::move(out), "unreadable header: " + error_text());
  const std::uint64_t width = static_cast<std::uint64_t>(header->Xsize);
  const std::uint64_t height = page_height(header.get());
  const int pages = vips_image_get_n_pages(header.get());
  if (width * height * static_cast<std::uint64_t>(std::max(pages, 1)) > settings.max_pixels) {
    return failed(std::move(out), fmt::format("{}x{} pixels{} is over the limit of {} pixels; not decoded",
                                              width, height,
                                              pages > 1 ? fmt::format(" x {} frames", pages) : "",
                                              settings.max_pixels));
  }
  if (pages > 1) {
    return failed(std::move(out),
                  fmt::format("animated {} ({} frames) is passed on unchanged", format_name(out.format), pages));
  }
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);

  const std::uint64_t longer = std::max(width, height);
  const std::uint64_t target =
      settings.max_dimension == 0 ? longer : std::min<std::uint64_t>(settings.max_dimension, longer);
  // JPEG decodes at 1/2, 1/4 or 1/8 of its size for a fraction of the work: the largest
  // step that still leaves the longer side at or above the target.
  int load_shrink = 1;
  if (out.format == Format::Jpeg) {
    while (load_shrink < 8 && (longer + 2 * load_shrink - 1) / (2 * load_shrink) >= target) load_shrink *= 2;
  }
  ImagePtr source;
  if (load_shrink == 1) {
    source = std::move(header);
  } else {
    source.reset(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                            "fail_on", VIPS_FAIL_ON_TRUNCATED, "shrink", load_shrink, nullptr));
    if (!source) return failed(std::move(out), "unreadable header: " + error_text());
    header.reset();
  }
  const bool private_metadata = settings.strip_metadata && has_private_metadata(source.get());

  // Decoded top to bottom and scaled as the rows arrive, so that only a few rows of the
  // full-size image are ever held: a box filter over whole multiples of the target, then
  // a linear kernel for the rest.
  ImagePtr scaled;
  const double scale = static_cast<double>(target) / static_cast<double>(std::max(source->Xsize, source->Ysize));
  if (scale < 1.0) {
    VipsImage* resized_image = nullptr;
    if (vips_resize(source.get(), &resized_image, scale, "kernel", VIPS_KERNEL_LINEAR, "gap", 0.0, nullptr) != 0) {
      return failed(std::move(out), "cannot scale: " + error_text());
    }
    scaled.reset(resized_image);
  } else {
    scaled = std::move(source);
  }
  source.reset();
  // Held in memory at the target size, so that what follows reads it more than once.
  bool late = false;
  ImagePtr pixels = render(scaled.get(), late);
  if (!pixels) {
    if (late) {
      vips_error_clear();
      return failed(std::move(out), fmt::format("decoding took longer than {:.0f}s", kDecodeSeconds));
    }
    return failed(std::move(out), "cannot decode: " + error_text());
  }
  scaled.reset();
  // The EXIF orientation, applied on the small image.
  {
    VipsImage* upright = nullptr;
    if (vips_autorot(pixels.get(), &upright, nullptr) != 0) {
      return failed(std::move(out), "cannot rotate: " + error_text());
    }
    pixels.reset(upright);
  }
  pixels = to_srgb(std::move(pixels));
  if (!pixels) return failed(std::move(out), "cannot convert: " + error_text());
  pixels = to_eight_bits(std::move(pixels));
  if (!pixels) return failed(std::move(out), "cannot convert: " + error_text());
  bool transparent = false;
  pixels = without_unused_alpha(std::move(pixels), transparent);
  if (!pixels) return failed(std::move(out), "cannot read transparency: " + error_text());

  const auto new_width = static_cast<std::uint32_t>(pixels->Xsize);
  const auto new_height = static_cast<std::uint32_t>(pixels->Ysize);
  const bool resized = std::max(new_width, new_height) < std::max(out.width, out.height);

  std::string best;
  Format best_format = Format::Png;
  if (!transparent) {
    best = encode(pixels.get(), Format::Jpeg, settings);
    best_format = Format::Jpeg;
  }
  // A photo (a lossy input) comes out as PNG many times larger than as JPEG (2.2 MB
  // against 72 KB for a 1024 px photo), and encoding it costs more than all the rest:
  // only pictures that came lossless are tried as PNG too.
  if (best.empty() || !lossy(bytes, out.format)) {
    if (std::string png = encode(pixels.get(), Format::Png, settings);
        !png.empty() && (best.empty() || png.size() < best.size())) {
      best = std::move(png);
      best_format = Format::Png;
    }
  }
  if (best.empty()) return failed(std::move(out), "cannot encode: " + error_text());

  // The input goes as it came only when it needs no scaling, holds nothing that must be
  // stripped, and is the smaller. An image over the limit goes scaled even when its file
  // comes out larger: remote models bill by pixels, and the limit is a promise.
  if (!resized && !private_metadata && bytes.size() <= best.size()) {
    out.status = Shrunk::Status::AsItCame;
    return out;
  }
  out.status = Shrunk::Status::Smaller;
  out.format = best_format;
  out.bytes = std::move(best);
  out.resized = resized;
  out.width = new_width;
  out.height = new_height;
  return out;
}

std::optional<Info> inspect(std::string_view bytes) {
  start_library();
  ImagePtr header(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  if (!header) {
    vips_error_clear();
    return std::nullopt;
  }
  Info info;
  info.format = sniff(bytes);
  info.width = static_cast<std::uint32_t>(header->Xsize);
  info.height = page_height(header.get());
  info.bands = static_cast<std::uint32_t>(header->Bands);
  info.pages = static_cast<std::uint32_t>(std::max(vips_image_get_n_pages(header.get()), 1));
  std::unique_ptr<gchar*, void (*)(gchar**)> fields(vips_image_get_fields(header.get()), g_strfreev);
  for (gchar** f = fields.get(); f != nullptr && *f != nullptr; ++f) info.fields.emplace_back(*f);
  return info;
}

namespace {

struct Engine {
  tesseract::TessBaseAPI api;
  bool tried = false;
  bool ready = false;
};

// One engine per blocking-pool thread: loading the English model takes longer than
// reading a screenshot.
Engine& engine() {
  thread_local Engine e;
  if (!e.tried) {
    e.tried = true;
    e.ready = e.api.Init(nullptr, "eng") == 0;
    if (e.ready) e.api.SetVariable("debug_file", "/dev/null");
  }
  return e;
}

}  // namespace

std::expected<Recognized, std::string> recognize_text(std::string_view bytes, std::uint32_t max_dimension) {
  start_library();
  if (sniff(bytes) == Format::Unknown) return std::unexpected("not an image type quellmir knows");
  const int target = max_dimension == 0 ? VIPS_MAX_COORD : static_cast<int>(max_dimension);
  VipsImage* thumb = nullptr;
  if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumb, target, "height", target,
                            "size", VIPS_SIZE_DOWN, "option_string", "fail_on=truncated", nullptr) != 0) {
    return std::unexpected("cannot decode: " + error_text());
  }
  ImagePtr image(thumb);
  VipsImage* step = nullptr;
  if (vips_image_hasalpha(image.get())) {
    // Text on a transparent background reads as text on white.
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    const int rc = vips_flatten(image.get(), &step, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (rc != 0) return std::unexpected("cannot flatten: " + error_text());
    image.reset(step);
  }
  if (vips_colourspace(image.get(), &step, VIPS_INTERPRETATION_B_W, nullptr) != 0) {
    return std::unexpected("cannot convert: " + error_text());
  }
  image.reset(step);
  if (vips_cast_uchar(image.get(), &step, nullptr) != 0) return std::unexpected("cannot convert: " + error_text());
  image.reset(step);
  if (image->Bands > 1) {
    if (vips_extract_band(image.get(), &step, 0, nullptr) != 0) return std::unexpected("cannot convert: " + error_text());
    image.reset(step);
  }
  size_t size = 0;
  std::unique_ptr<void, GFree> grey(vips_image_write_to_memory(image.get(), &size));
  if (!grey) return std::unexpected("cannot decode: " + error_text());

  Engine& e = engine();
  if (!e.ready) return std::unexpected(std::string("the OCR engine could not load its English model"));
  const int w = image->Xsize;
  const int h = image->Ysize;
  e.api.SetImage(static_cast<const unsigned char*>(grey.get()), w, h, 1, w);
  e.api.SetSourceResolution(96);
  if (e.api.Recognize(nullptr) != 0) {
    e.api.Clear();
    return std::unexpected(std::string("OCR failed"));
  }
  Recognized out;
  std::unique_ptr<char[]> text(e.api.GetUTF8Text());
  if (text) out.text = text.get();
  std::unique_ptr<int[]> confidences(e.api.AllWordConfidences());
  int sum = 0;
  int words = 0;
  for (int i = 0; confidences && confidences[i] >= 0; ++i, ++words) sum += confidences[i];
  out.confidence = words == 0 ? 0.0f : static_cast<float>(sum) / static_cast<float>(words) / 100.0f;
  e.api.Clear();
  while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == ' ')) out.text.pop_back();
  return out;
}

}  // namespace quellmir::image
