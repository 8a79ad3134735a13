// libpng reports errors by longjmp; the output buffer and the pixels live
// in the caller's frame, outside what the jump passes over.
#include "common/image/png_encoder.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>

namespace brackmoor::common::image {

namespace png_encoder_detail {

/// The limited output buffer: a write that would pass the limit writes
/// nothing and sets the overflow flag.
struct LimitedOutput {
  std::vector<std::uint8_t> bytes;
  std::uint64_t limit = 0;
  bool overflow = false;
  char message[256] = {};
};

void on_png_write_error(png_structp png, png_const_charp message) {
  auto* out = static_cast<LimitedOutput*>(png_get_error_ptr(png));
  std::snprintf(out->message, sizeof out->message, "%s", message ? message : "PNG error");
  png_longjmp(png, 1);
}

void on_png_write_warning(png_structp, png_const_charp) {}

void write_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<LimitedOutput*>(png_get_io_ptr(png));
  if (length > out->limit || out->bytes.size() > out->limit - length) {
    out->overflow = true;
    png_error(png, "Encoded image too large");
  }
  out->bytes.insert(out->bytes.end(), data, data + length);
}

void flush_png_bytes(png_structp) {}

/// Owns the libpng write structures.
struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

/// Writes the whole PNG; false after an error (its text in out.message).
bool write_png(PngWriter& writer, png_bytepp rows, std::uint32_t width, std::uint32_t height, int colour_type) {
  if (setjmp(png_jmpbuf(writer.png))) return false;
  png_set_IHDR(writer.png, writer.info, width, height, 8, colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer.png, writer.info);
  png_write_image(writer.png, rows);
  png_write_end(writer.png, nullptr);
  return true;
}

}  // namespace png_encoder_detail

std::expected<std::vector<std::uint8_t>, std::string> encode_png_limited(std::vector<std::uint8_t>& pixels,
                                                                         std::uint32_t width, std::uint32_t height,
                                                                         std::uint64_t limit) {
  using namespace png_encoder_detail;
  // Opaque images drop their alpha channel; the scan stops at the first
  // pixel that is not.
  bool opaque = pixels.size() % 4 == 0;
  for (std::size_t i = 3; opaque && i < pixels.size(); i += 4) opaque = pixels[i] == 255;
  if (opaque) {
    std::size_t to = 0;
    for (std::size_t from = 0; from < pixels.size(); from += 4, to += 3) {
      pixels[to] = pixels[from];
      pixels[to + 1] = pixels[from + 1];
      pixels[to + 2] = pixels[from + 2];
    }
    pixels.resize(to);
  }
  const std::size_t channels = opaque ? 3 : 4;
  LimitedOutput out;
  out.limit = limit;
  const std::uint64_t expected = std::uint64_t{width} * channels * height;
  if (pixels.size() != expected) return std::unexpected("Image buffer does not match its dimensions");

  PngWriter writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, on_png_write_error, on_png_write_warning);
  if (writer.png != nullptr) writer.info = png_create_info_struct(writer.png);
  if (writer.info == nullptr) return std::unexpected("Out of memory");
  png_set_write_fn(writer.png, &out, write_png_bytes, flush_png_bytes);
  png_set_compression_level(writer.png, Z_BEST_SPEED);
  // Sub alone: at the fastest deflate level the adaptive filter choice costs
  // more time than it saves bytes.
  png_set_filter(writer.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + std::size_t{y} * width * channels;
  if (!write_png(writer, rows.data(), width, height, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA)) {
    if (out.overflow) return std::unexpected(kEncodedImageLimitText);
    return std::unexpected(std::string(out.message));
  }
  return std::move(out.bytes);
}

}  // namespace brackmoor::common::image
