// PNG through libpng. libpng reports errors by longjmp, so the C++ objects
// a decode fills live outside the frames it jumps over.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "common/image/byte_stream.h"
#include "common/image/decoders.h"

namespace brackmoor::common::image::detail {

namespace png_decoder_detail {

/// What the error callback hands back across the jump.
struct PngReadState {
  ByteStream* stream = nullptr;
  char message[256] = {};
};

void on_png_read_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngReadState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message ? message : "PNG error");
  png_longjmp(png, 1);
}

void on_png_read_warning(png_structp, png_const_charp) {}

void read_png_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PngReadState*>(png_get_io_ptr(png));
  std::size_t done = 0;
  while (done < length) {
    auto got = state->stream->read(std::span<std::uint8_t>(out + done, length - done));
    if (!got || *got == 0) {
      png_error(png, got ? "unexpected end of image data" : "read error");
    }
    done += *got;
  }
}

/// Owns the libpng read and info structures.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

std::string png_error_text(const char* message) { return std::string("Invalid PNG image: ") + message; }

/// Creates the reader with the limits set before the first byte is read.
bool open_png_reader(PngReader& reader, PngReadState& state, const DecodeLimits& limits) {
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_png_read_error, on_png_read_warning);
  if (reader.png == nullptr) return false;
  reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) return false;
  png_set_read_fn(reader.png, &state, read_png_bytes);
  png_set_user_limits(reader.png, std::min<std::uint32_t>(limits.max_width, PNG_UINT_31_MAX),
                      std::min<std::uint32_t>(limits.max_height, PNG_UINT_31_MAX));
  png_set_chunk_malloc_max(reader.png, static_cast<png_alloc_size_t>(limits.max_alloc));
  png_set_chunk_cache_max(reader.png, 1000);
  return true;
}

/// Reads the header; false after an error (its text in state.message).
bool read_png_header(PngReader& reader, ImageSize& size) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_read_info(reader.png, reader.info);
  size.width = png_get_image_width(reader.png, reader.info);
  size.height = png_get_image_height(reader.png, reader.info);
  return true;
}

/// Opens the reader over `stream` and reads the header.
std::expected<ImageSize, std::string> start_png(PngReader& reader, PngReadState& state, ByteStream& stream,
                                                const DecodeLimits& limits) {
  state.stream = &stream;
  if (!open_png_reader(reader, state, limits)) return std::unexpected(png_error_text("out of memory"));
  ImageSize size;
  if (!read_png_header(reader, size)) return std::unexpected(png_error_text(state.message));
  return size;
}

/// Sets the conversions to 8-bit RGBA and reads every row into `rows`.
bool read_png_pixels(PngReader& reader, png_bytepp rows) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_structp png = reader.png;
  png_infop info = reader.info;
  const int colour = png_get_color_type(png, info);
  png_set_expand(png);  // palette to RGB, low-bit grey to 8 bits, tRNS to alpha
  png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{png_get_image_width(png, info)} * 4) {
    png_error(png, "unexpected row layout");
  }
  png_read_image(png, rows);
  return true;
}

}  // namespace png_decoder_detail

std::expected<ImageSize, std::string> probe_png(ByteStream& stream, const DecodeLimits& limits) {
  png_decoder_detail::PngReadState state;
  png_decoder_detail::PngReader reader;
  return png_decoder_detail::start_png(reader, state, stream, limits);
}

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  using namespace png_decoder_detail;
  MemoryStream stream(bytes);
  PngReadState state;
  PngReader reader;
  auto header = start_png(reader, state, stream, limits);
  if (!header) return std::unexpected(std::move(header.error()));
  const ImageSize size = *header;
  if (auto fits = check_decode_size(size.width, size.height, limits); !fits) return std::unexpected(fits.error());
  RgbaImage image = allocate_rgba(size.width, size.height);
  std::vector<png_bytep> rows(size.height);
  for (std::uint32_t y = 0; y < size.height; ++y) rows[y] = image.pixels.data() + std::size_t{y} * size.width * 4;
  if (!read_png_pixels(reader, rows.data())) return std::unexpected(png_error_text(state.message));
  return image;
}

}  // namespace brackmoor::common::image::detail
