// WebP through libwebp, decoded straight into our own RGBA buffer once its
// size has passed the limits.
#include <webp/decode.h>

#include "common/image/byte_stream.h"
#include "common/image/decoders.h"

namespace brackmoor::common::image::detail {

namespace webp_decoder_detail {

/// The most header bytes a probe reads before giving up: the canvas size
/// sits in the first chunks, behind at most a colour profile.
constexpr std::size_t kMaxWebpHeaderBytes = 1 << 20;

std::string webp_status_text(VP8StatusCode status) {
  // Stays in place for a status value the switch does not list.
  const char* text = "unknown error";
  switch (status) {
    case VP8_STATUS_OK: text = "no error"; break;
    case VP8_STATUS_OUT_OF_MEMORY: text = "out of memory"; break;
    case VP8_STATUS_INVALID_PARAM: text = "invalid parameter"; break;
    case VP8_STATUS_BITSTREAM_ERROR: text = "bitstream error"; break;
    case VP8_STATUS_UNSUPPORTED_FEATURE: text = "unsupported feature"; break;
    case VP8_STATUS_SUSPENDED: text = "suspended"; break;
    case VP8_STATUS_USER_ABORT: text = "aborted"; break;
    case VP8_STATUS_NOT_ENOUGH_DATA: text = "not enough data"; break;
  }
  return std::string("Invalid WebP image: ") + text;
}

}  // namespace webp_decoder_detail

// Finds the size from as few bytes as it can: the head grows from 64 bytes by fours, to 256, 1024
// and so on, until libwebp can read the features. The seventh growth lands exactly on the 1 MiB
// cap.
std::expected<ImageSize, std::string> probe_webp(ByteStream& stream, const DecodeLimits&) {
  using namespace webp_decoder_detail;
  std::vector<std::uint8_t> head;
  std::size_t want = 64;
  for (;;) {
    const std::size_t had = head.size();
    // Growing keeps the bytes already read, so each round fetches just the missing part from the
    // stream.
    head.resize(want);
    std::size_t filled = had;
    // A read may return fewer bytes than asked for; zero marks the end.
    while (filled < want) {
      auto got = stream.read(std::span(head).subspan(filled));
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) break;
      filled += *got;
    }
    // Cuts off the unfilled tail, so that libwebp does not parse zero padding as image data.
    head.resize(filled);
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(head.data(), head.size(), &features);
    if (status == VP8_STATUS_OK) {
      return ImageSize{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
    }
    // More bytes help only when libwebp asks for them. Any other status, a stream that has ended,
    // or a full cap ends the probe.
    if (status != VP8_STATUS_NOT_ENOUGH_DATA || filled < want || want >= kMaxWebpHeaderBytes) {
      return std::unexpected(webp_status_text(status));
    }
    want *= 4;
  }
}

std::expected<RgbaImage, std::string> decode_webp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  using namespace webp_decoder_detail;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::unexpected(webp_status_text(VP8_STATUS_INVALID_PARAM));
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) return std::unexpected(webp_status_text(status));
  const auto width = static_cast<std::uint32_t>(config.input.width);
  const auto height = static_cast<std::uint32_t>(config.input.height);
  // The header's size is checked before the allocation, so an oversized image costs no pixel
  // memory.
  if (auto fits = check_decode_size(width, height, limits); !fits) return std::unexpected(fits.error());
  RgbaImage image = allocate_rgba(width, height);
  config.output.colorspace = MODE_RGBA;
  // libwebp writes into image.pixels and does not own it, so the vector must not be resized until
  // decoding is done.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(width * 4);
  config.output.u.RGBA.size = image.pixels.size();
  status = WebPDecode(bytes.data(), bytes.size(), &config);
  // Runs before the status check so that a failed decode is released too; the external pixels are
  // left alone.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return std::unexpected(webp_status_text(status));
  return image;
}

}  // namespace brackmoor::common::image::detail
