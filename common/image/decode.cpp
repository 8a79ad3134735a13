/*
 * Recognises an image's format from its leading bytes and hands the work to that format's reader,
 * either for the size alone or for the full RGBA pixels. The size path works on a stream, which is
 * sniffed and rewound before the reader sees it; the pixel path works on bytes in memory. The size
 * check and the buffer allocation that decoders share are here too.
 */
#include <cstring>

#include "common/image/byte_stream.h"
#include "common/image/decoders.h"
#include "common/image/image.h"

namespace brackmoor::common::image {

namespace decode_detail {
constexpr const char* kUnsupportedFormatText = "Unsupported image format";
constexpr const char* kTooLargeText = "Image exceeds the decoder's memory limit";
constexpr const char* kDimensionLimitText = "Image exceeds the decoder's dimension limit";
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
}  // namespace decode_detail

std::expected<ImageFormat, std::string> detect_image_format(std::span<const std::uint8_t> head) {
  using decode_detail::kPngSignature;
  // The length is checked before the compare, so input shorter than a signature simply does not
  // match.
  const auto starts = [&](std::size_t at, const void* text, std::size_t n) {
    return head.size() >= at + n && std::memcmp(head.data() + at, text, n) == 0;
  };
  if (starts(0, kPngSignature, sizeof kPngSignature)) return ImageFormat::Png;
  if (starts(0, "\xFF\xD8\xFF", 3)) return ImageFormat::Jpeg;
  // The four bytes between the two tags hold the RIFF chunk's size, which varies and is skipped.
  if (starts(0, "RIFF", 4) && starts(8, "WEBP", 4)) return ImageFormat::Webp;
  if (starts(0, "BM", 2)) return ImageFormat::Bmp;
  // The length is passed explicitly because this signature contains zero bytes, which would end a
  // C string.
  if (starts(0, "\x00\x00\x01\x00", 4)) return ImageFormat::Ico;
  return std::unexpected(decode_detail::kUnsupportedFormatText);
}

namespace decode_detail {

std::expected<ImageFormat, std::string> sniff(ByteStream& stream) {
  std::uint8_t head[kFormatProbeBytes] = {};
  std::size_t got = 0;
  // Reads may come back short, so this repeats until the probe buffer is full or the stream ends.
  // A file smaller than the buffer is still checked with the bytes it has.
  while (got < sizeof head) {
    auto n = stream.read(std::span(head + got, sizeof head - got));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  // The format readers parse from the first byte, so the sniffed bytes must be made readable
  // again.
  if (auto moved = stream.seek(0); !moved) return std::unexpected(std::move(moved.error()));
  return detect_image_format(std::span<const std::uint8_t>(head, got));
}

}  // namespace decode_detail

std::expected<ImageSize, std::string> probe_image_size(ByteStream& stream) {
  auto format = decode_detail::sniff(stream);
  if (!format) return std::unexpected(std::move(format.error()));
  // The caller gives no limits for a probe, so the readers get the default ones.
  const DecodeLimits limits;
  switch (*format) {
    case ImageFormat::Png: return detail::probe_png(stream, limits);
    case ImageFormat::Jpeg: return detail::probe_jpeg(stream, limits);
    case ImageFormat::Webp: return detail::probe_webp(stream, limits);
    case ImageFormat::Bmp: return detail::probe_bmp(stream, limits);
    case ImageFormat::Ico: return detail::probe_ico(stream, limits);
  }
  // Reached only if the format is none of the enumerators above.
  return std::unexpected(decode_detail::kUnsupportedFormatText);
}

std::expected<ImageSize, std::string> probe_image_size(std::span<const std::uint8_t> bytes) {
  MemoryStream stream(bytes);
  return probe_image_size(stream);
}

std::expected<RgbaImage, std::string> decode_rgba_image(std::span<const std::uint8_t> bytes,
                                                        const DecodeLimits& limits) {
  // The count is clamped because first() must not be asked for more bytes than the span holds.
  auto format = detect_image_format(bytes.first(std::min(bytes.size(), kFormatProbeBytes)));
  if (!format) return std::unexpected(std::move(format.error()));
  switch (*format) {
    case ImageFormat::Png: return detail::decode_png(bytes, limits);
    case ImageFormat::Jpeg: return detail::decode_jpeg(bytes, limits);
    case ImageFormat::Webp: return detail::decode_webp(bytes, limits);
    case ImageFormat::Bmp: return detail::decode_bmp(bytes, limits);
    case ImageFormat::Ico: return detail::decode_ico(bytes, limits);
  }
  return std::unexpected(decode_detail::kUnsupportedFormatText);
}

namespace detail {

std::expected<void, std::string> check_decode_size(std::uint32_t width, std::uint32_t height,
                                                   const DecodeLimits& limits) {
  // A side equal to its limit is allowed.
  if (width > limits.max_width || height > limits.max_height) {
    return std::unexpected(decode_detail::kDimensionLimitText);
  }
  // Widened to 64 bits before multiplying: 40,000 by 40,000 pixels need 6,400,000,000 bytes, which
  // would wrap in 32 bits.
  const std::uint64_t bytes = std::uint64_t{width} * height * 4;
  if (bytes > limits.max_alloc) return std::unexpected(decode_detail::kTooLargeText);
  return {};
}

RgbaImage allocate_rgba(std::uint32_t width, std::uint32_t height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  // New elements are zeroed, so pixels a decoder leaves untouched are transparent black. The size
  // should have passed check_decode_size first.
  image.pixels.resize(std::size_t{width} * height * 4);
  return image;
}

}  // namespace detail
}  // namespace brackmoor::common::image
