// BMP files: a 14-byte file header, then a bitmap (dib.h).
#include "common/image/byte_stream.h"
#include "common/image/decoders.h"
#include "common/image/dib.h"

namespace brackmoor::common::image::detail {

namespace bmp_decoder_detail {
constexpr std::size_t kBmpFileHeaderBytes = 14;
}  // namespace bmp_decoder_detail

// Reads the file header and the 4-byte size of the bitmap header first, then as much of the rest
// as that size calls for. The decode limits are not applied here.
std::expected<ImageSize, std::string> probe_bmp(ByteStream& stream, const DecodeLimits&) {
  using bmp_decoder_detail::kBmpFileHeaderBytes;
  std::uint8_t head[kBmpFileHeaderBytes + kMaxDibHeaderBytes + 16] = {};
  if (auto read = stream.read_exact(std::span(head, kBmpFileHeaderBytes + 4)); !read) {
    return std::unexpected(bmp_error_text("truncated header"));
  }
  const std::uint32_t header_bytes = le32(head + kBmpFileHeaderBytes);
  // For a 40-byte header this asks for 56 bytes, enough for four masks; the cap keeps the reads
  // inside `head`.
  const std::size_t want = std::min<std::size_t>(header_bytes + 16, kMaxDibHeaderBytes + 16);
  // The masks of a 40-byte header follow it; read them when present.
  std::size_t have = 4;
  while (have < want) {
    auto got = stream.read(std::span(head + kBmpFileHeaderBytes + have, want - have));
    if (!got) return std::unexpected(std::move(got.error()));
    // An early end is no error yet: a small file may have no bytes after its header, and
    // parse_dib_header judges whether `have` is enough.
    if (*got == 0) break;
    have += *got;
  }
  auto header = parse_dib_header(std::span<const std::uint8_t>(head + kBmpFileHeaderBytes, have), false);
  if (!header) return std::unexpected(std::move(header.error()));
  return ImageSize{header->width, header->height};
}

std::expected<RgbaImage, std::string> decode_bmp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  using bmp_decoder_detail::kBmpFileHeaderBytes;
  if (bytes.size() < kBmpFileHeaderBytes) return std::unexpected(bmp_error_text("truncated header"));
  const std::uint32_t pixel_offset = le32(bytes.data() + 10);
  const auto dib = bytes.subspan(kBmpFileHeaderBytes);
  auto header = parse_dib_header(dib, false);
  if (!header) return std::unexpected(std::move(header.error()));
  // The offset counts from the start of the file but decode_dib counts from the bitmap header, so
  // 54 becomes 40. This check keeps the subtraction from wrapping.
  if (pixel_offset < kBmpFileHeaderBytes) return std::unexpected(bmp_error_text("invalid pixel offset"));
  return decode_dib(dib, *header, pixel_offset - kBmpFileHeaderBytes, false, limits);
}

}  // namespace brackmoor::common::image::detail
