// JPEG through libjpeg-turbo. Its errors arrive by longjmp; the pixels it
// fills live outside the jumped-over frames. Progressive files are bounded
// in scans, since each scan is a full pass over the coefficients.
#include <cstdio>  // jpeglib.h needs FILE

#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

#include "common/image/byte_stream.h"
#include "common/image/decoders.h"

namespace brackmoor::common::image::detail {

namespace jpeg_decoder_detail {

/// A crafted progressive file can ask for thousands of scans, each a pass
/// over every coefficient; real encoders write about ten.
constexpr int kMaxJpegScans = 1000;

/// libjpeg's error manager with the jump target and the message.
struct JpegErrors {
  jpeg_error_mgr base{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings (a corrupt byte sequence, a truncated file filled with grey) do
// not stop the decode.
void on_jpeg_message(j_common_ptr, int) {}

void on_jpeg_progress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxJpegScans) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(errors->message, sizeof errors->message, "too many progressive scans");
    std::longjmp(errors->jump, 1);
  }
}

/// A source manager over a ByteStream, read in 8,192-byte pieces.
struct StreamSource {
  jpeg_source_mgr base{};
  ByteStream* stream = nullptr;
  JOCTET buffer[8192] = {};
};

void init_stream_source(j_decompress_ptr) {}

boolean fill_stream_source(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<StreamSource*>(cinfo->src);
  auto got = source->stream->read(std::span<std::uint8_t>(source->buffer, sizeof source->buffer));
  if (!got || *got == 0) {
    // As libjpeg's own sources do: an end of image marker ends the data.
    source->buffer[0] = 0xFF;
    source->buffer[1] = JPEG_EOI;
    source->base.bytes_in_buffer = 2;
    WARNMS(cinfo, JWRN_JPEG_EOF);
  } else {
    source->base.bytes_in_buffer = *got;
  }
  source->base.next_input_byte = source->buffer;
  return TRUE;
}

void skip_stream_source(j_decompress_ptr cinfo, long count) {
  auto* source = reinterpret_cast<StreamSource*>(cinfo->src);
  while (count > 0) {
    if (static_cast<std::size_t>(count) <= source->base.bytes_in_buffer) {
      source->base.next_input_byte += count;
      source->base.bytes_in_buffer -= static_cast<std::size_t>(count);
      return;
    }
    count -= static_cast<long>(source->base.bytes_in_buffer);
    source->base.bytes_in_buffer = 0;
    fill_stream_source(cinfo);
  }
}

void term_stream_source(j_decompress_ptr) {}

/// Owns one decompressor.
struct JpegReader {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors;
  jpeg_progress_mgr progress{};
  StreamSource source;
  bool created = false;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

std::string jpeg_error_text(const char* message) { return std::string("Invalid JPEG image: ") + message; }

/// Creates the decompressor and reads the header; false after an error.
bool read_jpeg_header(JpegReader& reader, const DecodeLimits& limits) {
  reader.cinfo.err = jpeg_std_error(&reader.errors.base);
  reader.errors.base.error_exit = on_jpeg_error;
  reader.errors.base.emit_message = on_jpeg_message;
  if (setjmp(reader.errors.jump)) return false;
  jpeg_create_decompress(&reader.cinfo);
  reader.created = true;
  reader.cinfo.mem->max_memory_to_use = static_cast<long>(limits.max_alloc);
  reader.progress.progress_monitor = on_jpeg_progress;
  reader.cinfo.progress = &reader.progress;
  reader.source.base.init_source = init_stream_source;
  reader.source.base.fill_input_buffer = fill_stream_source;
  reader.source.base.skip_input_data = skip_stream_source;
  reader.source.base.resync_to_restart = jpeg_resync_to_restart;
  reader.source.base.term_source = term_stream_source;
  reader.cinfo.src = &reader.source.base;
  jpeg_read_header(&reader.cinfo, TRUE);
  return true;
}

/// Decodes every scan line into `pixels` (width × 4 bytes a row).
bool read_jpeg_pixels(JpegReader& reader, std::uint8_t* pixels) {
  if (setjmp(reader.errors.jump)) return false;
  j_decompress_ptr cinfo = &reader.cinfo;
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_width != cinfo->image_width || cinfo->output_height != cinfo->image_height) {
    std::snprintf(reader.errors.message, sizeof reader.errors.message, "unexpected output size");
    std::longjmp(reader.errors.jump, 1);
  }
  const std::size_t stride = std::size_t{cinfo->output_width} * 4;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = pixels + stride * cinfo->output_scanline;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  if (cmyk) {
    // Adobe writes CMYK inverted (the usual case); the product with K is
    // the common conversion without a colour profile.
    const bool inverted = cinfo->saw_Adobe_marker;
    for (std::size_t i = 0; i < stride * cinfo->output_height; i += 4) {
      unsigned c = pixels[i], m = pixels[i + 1], y = pixels[i + 2], k = pixels[i + 3];
      if (!inverted) {
        c = 255 - c;
        m = 255 - m;
        y = 255 - y;
        k = 255 - k;
      }
      pixels[i] = static_cast<std::uint8_t>((c * k + 127) / 255);
      pixels[i + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
      pixels[i + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
      pixels[i + 3] = 255;
    }
  }
  jpeg_abort_decompress(cinfo);
  return true;
}

}  // namespace jpeg_decoder_detail

std::expected<ImageSize, std::string> probe_jpeg(ByteStream& stream, const DecodeLimits& limits) {
  using namespace jpeg_decoder_detail;
  JpegReader reader;
  reader.source.stream = &stream;
  if (!read_jpeg_header(reader, limits)) return std::unexpected(jpeg_error_text(reader.errors.message));
  return ImageSize{reader.cinfo.image_width, reader.cinfo.image_height};
}

std::expected<RgbaImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  using namespace jpeg_decoder_detail;
  MemoryStream stream(bytes);
  JpegReader reader;
  reader.source.stream = &stream;
  if (!read_jpeg_header(reader, limits)) return std::unexpected(jpeg_error_text(reader.errors.message));
  const std::uint32_t width = reader.cinfo.image_width;
  const std::uint32_t height = reader.cinfo.image_height;
  if (auto fits = check_decode_size(width, height, limits); !fits) return std::unexpected(fits.error());
  RgbaImage image = allocate_rgba(width, height);
  if (!read_jpeg_pixels(reader, image.pixels.data())) return std::unexpected(jpeg_error_text(reader.errors.message));
  return image;
}

}  // namespace brackmoor::common::image::detail
