// The image operation helper: measuring, cropping, scaling and re-encoding
// one image, given by path or as Base64 data, with every size capped.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/os/files.h"

namespace brackmoor::shell {

/// Standard-input bound of the image mode.
inline constexpr std::size_t kImageRequestLimit = 94'371'840;
/// Most bytes of an image file, and most decoded "data" bytes.
inline constexpr std::uint64_t kMaxImageFileBytes = 134'217'728;
/// Most characters of the "data" text.
inline constexpr std::size_t kMaxImageDataChars = 178'956'975;
/// Most bytes of the encoded PNG.
inline constexpr std::uint64_t kMaxEncodedImageBytes = 62'914'464;
/// Most bytes of an image reply.
inline constexpr std::size_t kMaxImageReplyBytes = 83'886'079;
/// A size reply must stay below this many bytes.
inline constexpr std::size_t kSizeReplyBound = 100'000;

/// An image file opened for reading and its length.
struct OpenImageFile {
  common::os::UniqueFd fd;   ///< open for reading
  std::uint64_t length = 0;  ///< bytes, from its metadata
};

/// Opens `path` without blocking on special files; anything but a regular
/// file is "Image path is not a file", a longer file "Image file too large".
std::expected<OpenImageFile, std::string> open_image_file(const std::string& path);

/// The whole reply line (without "\n") for the request bytes, or the message.
std::expected<std::string, std::string> process_image_request(std::string_view request);

}  // namespace brackmoor::shell
