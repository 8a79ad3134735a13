// A PNG screenshot of the selected page: the browser's own capture of the
// page's viewport at its current size, taken under the state lock, checked
// to be a PNG image by its signature and header chunks (its pixels are not
// decoded) and bounded in size, so that what callers store and show is one
// image of a known size.
#pragma once

#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace brackmoor::browser {

/// The largest screenshot handed out, in bytes of PNG (exactly this many is allowed).
inline constexpr std::size_t kScreenshotByteLimit = 8'388'608;

/// What a PNG's header chunk says of its size.
struct PngHeader {
  std::uint32_t width = 0;   ///< pixels a row
  std::uint32_t height = 0;  ///< rows
  bool operator==(const PngHeader&) const = default;
};

/// Reads `bytes` as a PNG image up to the start of its image data: the
/// signature, then every chunk before the first IDAT with its CRC, the
/// first being a well-formed IHDR (sides 1 to 2^31 - 1, a bit depth its
/// colour type allows, the one compression and filter method, no or Adam7
/// interlacing), no unknown critical chunk and a palette for a paletted
/// image. The header's size, or a lower-case phrase saying what is wrong.
std::expected<PngHeader, std::string> read_png_header(std::span<const std::uint8_t> bytes);

/// One screenshot.
struct PageScreenshot {
  /// The PNG image as the browser made it, at most kScreenshotByteLimit bytes.
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;   ///< the image's pixels a row, from its header
  std::uint32_t height = 0;  ///< the image's rows, from its header
};

/// Under the state lock, after the registry was brought up to date: the
/// selected page made the browser's active target (Target.activateTarget)
/// and captured (Page.captureScreenshot with "format" "png" alone, so the
/// viewport as it is), each step raced against `token` and the controller's
/// own cancellation. Failures: Cancelled; Operation "browser is closed"
/// when the connection is gone (before anything is sent); the refresh's
/// error; Operation "no selected page is available"; Operation with the
/// client's or the Base64 decoder's text; ScreenshotTooLarge over
/// kScreenshotByteLimit decoded bytes; Operation "screenshot was not valid
/// PNG: {}" with read_png_header's phrase. The registry is left as the
/// refresh made it.
common::async::Task<std::expected<PageScreenshot, BrowserControllerError>> capture_page_screenshot(
    BrowserController& controller, common::async::CancellationToken token);

}  // namespace brackmoor::browser
