// ICO files: a directory of images, each a PNG or a bitmap without its file
// header. The largest image (then the deepest) is the one decoded.
#include <cstring>

#include "common/image/byte_stream.h"
#include "common/image/decoders.h"
#include "common/image/dib.h"

namespace brackmoor::common::image::detail {

namespace ico_decoder_detail {

// Sizes up or decodes an icon by walking its directory once, then handing the chosen image to the
// PNG or bitmap code according to its leading bytes. Both entry points share the directory walk,
// so a probe and a decode of the same bytes settle on the same image. The probe works on a stream
// and must seek to that image, while the decode has the whole file in memory and checks the
// image's range before slicing it out.
constexpr std::size_t kIcoHeaderBytes = 6;
constexpr std::size_t kIcoEntryBytes = 16;
constexpr std::uint8_t kIcoPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

/// Where the chosen image lies in the file.
struct IcoEntry {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

std::string ico_error_text(const char* what) { return std::string("Invalid ICO image: ") + what; }

/// Picks the entry with the most pixels, then the most bits a pixel.
std::expected<IcoEntry, std::string> choose_ico_entry(ByteStream& stream) {
  std::uint8_t head[kIcoHeaderBytes];
  if (!stream.read_exact(head)) return std::unexpected(ico_error_text("truncated header"));
  const std::uint16_t count = le16(head + 4);
  if (count == 0) return std::unexpected(ico_error_text("no images"));
  IcoEntry best;
  std::uint64_t best_rank = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint8_t entry[kIcoEntryBytes];
    if (!stream.read_exact(entry)) return std::unexpected(ico_error_text("truncated directory"));
    // The size fields are single bytes, so 256 is stored as 0.
    const std::uint64_t width = entry[0] == 0 ? 256 : entry[0];
    const std::uint64_t height = entry[1] == 0 ? 256 : entry[1];
    // Pixel count sits above the 16-bit depth, so depth only breaks ties in area: 48×48 at 4 bits
    // (2304 << 16 | 4) beats 32×32 at 32 bits (1024 << 16 | 32). 256×256 reaches 1 << 32, hence
    // the 64-bit type.
    const std::uint64_t rank = (width * height) << 16 | le16(entry + 6);
    // Equal ranks keep the earlier entry.
    if (i == 0 || rank > best_rank) {
      best_rank = rank;
      best = IcoEntry{le32(entry + 12), le32(entry + 8)};
    }
  }
  return best;
}

}  // namespace ico_decoder_detail

std::expected<ImageSize, std::string> probe_ico(ByteStream& stream, const DecodeLimits& limits) {
  using namespace ico_decoder_detail;
  auto entry = choose_ico_entry(stream);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto moved = stream.seek(entry->offset); !moved) return std::unexpected(std::move(moved.error()));
  std::uint8_t head[kMaxDibHeaderBytes + 16] = {};
  std::size_t have = 0;
  // Capped by the entry's own length, so a short image does not pull in bytes of whatever follows
  // it.
  const std::size_t want = std::min<std::size_t>(entry->length, sizeof head);
  while (have < want) {
    auto got = stream.read(std::span(head + have, want - have));
    if (!got) return std::unexpected(std::move(got.error()));
    // The stream ended early; the checks below work with the `have` bytes that arrived.
    if (*got == 0) break;
    have += *got;
  }
  if (have == 0) return std::unexpected(ico_error_text("image outside the file"));
  if (have >= sizeof kIcoPngSignature && std::memcmp(head, kIcoPngSignature, sizeof kIcoPngSignature) == 0) {
    // The loop above consumed the signature, which the PNG reader expects to read itself.
    if (auto moved = stream.seek(entry->offset); !moved) return std::unexpected(std::move(moved.error()));
    return probe_png(stream, limits);
  }
  auto header = parse_dib_header(std::span<const std::uint8_t>(head, have), true);
  if (!header) return std::unexpected(std::move(header.error()));
  return ImageSize{header->width, header->height};
}

std::expected<RgbaImage, std::string> decode_ico(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  using namespace ico_decoder_detail;
  MemoryStream stream(bytes);
  auto entry = choose_ico_entry(stream);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The first test keeps the subtraction from wrapping. With 100 bytes, offset 90 and length 20,
  // 20 > 10 is refused.
  if (entry->offset > bytes.size() || entry->length > bytes.size() - entry->offset) {
    return std::unexpected(ico_error_text("image outside the file"));
  }
  const auto data = bytes.subspan(entry->offset, entry->length);
  if (data.size() >= sizeof kIcoPngSignature && std::memcmp(data.data(), kIcoPngSignature, sizeof kIcoPngSignature) == 0) {
    return decode_png(data, limits);
  }
  auto header = parse_dib_header(data, true);
  if (!header) return std::unexpected(std::move(header.error()));
  // Palette entries take 3 bytes after a 12-byte header, otherwise 4. A 40-byte header with 256
  // colours and no extra masks puts the pixels at 40 + 0 + 1024 = 1064.
  const std::uint32_t entry_bytes = header->header_bytes == 12 ? 3 : 4;
  const std::uint64_t pixel_offset =
      std::uint64_t{header->header_bytes} + header->extra_bytes + std::uint64_t{header->colours} * entry_bytes;
  return decode_dib(data, *header, pixel_offset, true, limits);
}

}  // namespace brackmoor::common::image::detail
