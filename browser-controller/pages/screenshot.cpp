#include "browser-controller/pages/screenshot.h"

#include "browser-controller/launch/owned_browser.h"
#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/page_registry.h"
#include "browser-controller/pages/wait_steps.h"
#include "common/text/base64.h"

#include <boost/crc.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace brackmoor::browser {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint32_t kPngLargestNumber = 0x7FFF'FFFF;
constexpr std::size_t kIhdrLength = 13;

std::uint32_t png_u32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

bool is_chunk_letter(std::uint8_t byte) { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }

/// The bit depths a colour type allows; empty for a colour type PNG does not have.
std::string_view allowed_depths(std::uint8_t colour_type) {
  switch (colour_type) {
    case 0:
      return "\x01\x02\x04\x08\x10";
    case 3:
      return "\x01\x02\x04\x08";
    case 2:
    case 4:
    case 6:
      return "\x08\x10";
    default:
      return {};
  }
}

/// The IHDR chunk's data (13 bytes) as a header, or what is wrong with it.
std::expected<PngHeader, std::string> read_ihdr(const std::uint8_t* data) {
  const PngHeader header{.width = png_u32(data), .height = png_u32(data + 4)};
  if (header.width == 0 || header.width > kPngLargestNumber) {
    return std::unexpected(fmt::format("image width {} is out of range", header.width));
  }
  if (header.height == 0 || header.height > kPngLargestNumber) {
    return std::unexpected(fmt::format("image height {} is out of range", header.height));
  }
  const std::uint8_t depth = data[8];
  const std::uint8_t colour_type = data[9];
  const std::string_view depths = allowed_depths(colour_type);
  if (depths.empty()) return std::unexpected(fmt::format("unknown colour type {}", colour_type));
  if (depths.find(static_cast<char>(depth)) == std::string_view::npos) {
    return std::unexpected(fmt::format("bit depth {} is not allowed for colour type {}", depth, colour_type));
  }
  if (data[10] != 0) return std::unexpected(fmt::format("unknown compression method {}", data[10]));
  if (data[11] != 0) return std::unexpected(fmt::format("unknown filter method {}", data[11]));
  if (data[12] > 1) return std::unexpected(fmt::format("unknown interlace method {}", data[12]));
  return header;
}

/// The Base64 image text of a Page.captureScreenshot result, or Operation.
std::expected<std::string_view, Error> screenshot_data(const bj::value& result) {
  const bj::object* answer = result.if_object();
  const bj::value* data = answer != nullptr ? answer->if_contains("data") : nullptr;
  if (data == nullptr || !data->is_string()) {
    return std::unexpected(Error::operation("screenshot reply carried no image data"));
  }
  const bj::string& text = data->get_string();
  return std::string_view(text.data(), text.size());
}

/// What the header reader makes of a chunk, by its type.
enum class ChunkKind { Header, ImageData, End, Palette, Other };

struct KnownChunk {
  std::string_view name;
  ChunkKind kind;
};

constexpr std::array<KnownChunk, 4> kKnownChunks{{{"IHDR", ChunkKind::Header},
                                                  {"IDAT", ChunkKind::ImageData},
                                                  {"IEND", ChunkKind::End},
                                                  {"PLTE", ChunkKind::Palette}}};

}  // namespace

std::expected<PngHeader, std::string> read_png_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPngSignature.size() || !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
    return std::unexpected("missing PNG signature");
  }
  std::optional<PngHeader> header;
  bool paletted = false;
  bool palette = false;
  std::size_t at = kPngSignature.size();
  for (;;) {
    if (bytes.size() - at < 8) {
      return std::unexpected(at == bytes.size() ? "image data missing" : "truncated chunk header");
    }
    const std::uint32_t length = png_u32(bytes.data() + at);
    const std::uint8_t* type = bytes.data() + at + 4;
    if (!std::all_of(type, type + 4, is_chunk_letter)) return std::unexpected("invalid chunk type");
    const std::string name(reinterpret_cast<const char*>(type), 4);
    if (length > kPngLargestNumber) {
      return std::unexpected(fmt::format("{} chunk length {} is out of range", name, length));
    }
    if (bytes.size() - at - 8 < std::size_t{length} + 4) {
      return std::unexpected(fmt::format("truncated {} chunk", name));
    }
    const std::uint8_t* data = type + 4;
    boost::crc_32_type crc;
    crc.process_bytes(type, std::size_t{length} + 4);
    if (crc.checksum() != png_u32(data + length)) return std::unexpected(fmt::format("{} chunk has a bad CRC", name));

    if (!header) {
      if (name != "IHDR") return std::unexpected("first chunk is not IHDR");
      if (length != kIhdrLength) return std::unexpected(fmt::format("IHDR chunk has length {}", length));
      std::expected<PngHeader, std::string> read = read_ihdr(data);
      if (!read) return read;
      header = *read;
      paletted = data[9] == 3;
    } else {
      const auto known = std::ranges::find(kKnownChunks, std::string_view(name), &KnownChunk::name);
      switch (known != kKnownChunks.end() ? known->kind : ChunkKind::Other) {
        case ChunkKind::Header:
          return std::unexpected("duplicate IHDR chunk");
        case ChunkKind::ImageData:
          // The image data starts: the header chunks are all read.
          if (paletted && !palette) return std::unexpected("palette missing before the image data");
          return *header;
        case ChunkKind::End:
          return std::unexpected("image data missing");
        case ChunkKind::Palette:
          palette = true;
          break;
        case ChunkKind::Other:
          if ((type[0] & 0x20) == 0) return std::unexpected(fmt::format("unknown critical chunk {}", name));
          break;
      }
    }
    at += 12 + std::size_t{length};
  }
}

Task<std::expected<PageScreenshot, Error>> capture_page_screenshot(BrowserController& controller,
                                                                   CancellationToken token) {
  const CancellationToken steps = operation_cancellation(controller, token);
  std::expected<ControllerStateGuard, Error> guard = co_await lock_controller_state(controller, steps);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  ControllerState& state = **guard;
  if (!controller.owned || !controller.owned->browser || controller.owned->browser->client.ended()) {
    co_return std::unexpected(Error::operation("browser is closed"));
  }
  std::expected<void, Error> refreshed = co_await refresh_pages(controller, state, steps);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  std::expected<PageEntry*, Error> selected = selected_page_entry(state);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  const PageEntry& entry = **selected;

  std::expected<void, Error> activated =
      co_await activate_target_unless_cancelled(controller.owned->browser, entry.target_id, steps);
  if (!activated) co_return std::unexpected(std::move(activated.error()));
  bj::object params;
  params["format"] = "png";
  std::string method = "Page.captureScreenshot";
  std::expected<bj::value, Error> captured =
      co_await command_unless_cancelled(entry.page, std::move(method), std::move(params), steps);
  if (!captured) co_return std::unexpected(std::move(captured.error()));
  std::expected<std::string_view, Error> data = screenshot_data(*captured);
  if (!data) co_return std::unexpected(std::move(data.error()));
  std::expected<std::vector<std::uint8_t>, std::string> png = common::text::base64_decode(*data);
  if (!png) co_return std::unexpected(Error::operation(std::move(png.error())));
  if (png->size() > kScreenshotByteLimit) co_return std::unexpected(Error::screenshot_too_large());
  std::expected<PngHeader, std::string> header = read_png_header(*png);
  if (!header) co_return std::unexpected(Error::operation("screenshot was not valid PNG: " + header.error()));
  co_return PageScreenshot{.png = std::move(*png), .width = header->width, .height = header->height};
}

}  // namespace brackmoor::browser
