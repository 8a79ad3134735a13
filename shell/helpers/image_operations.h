// The operation list of an image request: its parsing against the running
// size and its application to decoded pixels.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/image/image.h"
#include "common/image/resample.h"

namespace brackmoor::shell {

/// Most operations in one request.
inline constexpr std::size_t kMaxImageOperations = 16;
/// Most pixels of a source image and of every resize target.
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;
/// Most bytes a resize's work estimate may reach.
inline constexpr std::uint64_t kMaxResizeWorkBytes = 536'870'912;

/// One entry of the operation list.
struct ImageOperation {
  enum class Kind { Crop, Resize };
  Kind kind = Kind::Crop;  ///< what the entry does
  common::image::ResampleQuality quality = common::image::ResampleQuality::Best;  ///< a resize's filter
  std::uint32_t x = 0;       ///< a crop's left edge
  std::uint32_t y = 0;       ///< a crop's top edge
  std::uint32_t width = 0;   ///< the crop's or the resize target's width
  std::uint32_t height = 0;  ///< the crop's or the resize target's height
};

/// A dimension: absent or null is nothing; else a whole number from 0 to
/// 4,294,967,295 or the message that refuses it.
std::expected<std::optional<std::uint32_t>, std::string> parse_dimension(const boost::json::value* value);

/// The operation list of `operations` (null pointer: absent), validated
/// against the running size that starts at width × height.
std::expected<std::vector<ImageOperation>, std::string> parse_image_operations(
    const boost::json::value* operations, std::uint32_t width, std::uint32_t height);

/// Applies the list to `image` (crops narrow a view, resizes resample it)
/// and leaves the result as a tight buffer in `image`.
void apply_image_operations(common::image::RgbaImage& image, const std::vector<ImageOperation>& operations);

}  // namespace brackmoor::shell
