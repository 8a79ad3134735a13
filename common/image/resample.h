// Separable resampling of RGBA images on premultiplied single-precision
// colour, with the triangle, Catmull-Rom and three-lobe Lanczos filters, and
// the work-memory estimate that refuses a resize before it starts.
#pragma once

#include <cstdint>
#include <vector>

#include "common/image/image.h"

namespace brackmoor::common::image {

/// The filter a resize uses.
enum class ResampleQuality {
  Good,    ///< triangle, support 1
  Better,  ///< Catmull-Rom cubic, support 2
  Best,    ///< Lanczos with three lobes, support 3
};

/// One target pixel's taps in a weight table.
struct ResampleTaps {
  std::uint32_t first = 0;   ///< first source index used
  std::uint32_t count = 0;   ///< source pixels used
  std::uint32_t offset = 0;  ///< where the weights start in ResampleWeights::weights
};

/// The taps of every target index along one axis.
struct ResampleWeights {
  std::vector<ResampleTaps> taps;  ///< one record per target index
  std::vector<float> weights;      ///< every record's normalised weights, in order
};

/// A rectangle of an RGBA buffer: the current image of an operation list.
struct RgbaView {
  const std::uint8_t* pixels = nullptr;  ///< the buffer's first byte
  std::uint32_t stride = 0;              ///< bytes from one buffer row to the next
  std::uint32_t left = 0;                ///< first column of the view
  std::uint32_t top = 0;                 ///< first row of the view
  std::uint32_t width = 0;               ///< columns of the view
  std::uint32_t height = 0;              ///< rows of the view
};

/// The filter's support (its radius at a scale of 1).
double resample_support(ResampleQuality quality);
/// The filter's kernel at `x`.
double resample_kernel(ResampleQuality quality, double x);

/// The weight table from `source` to `target` pixels (both at least 1).
ResampleWeights build_resample_weights(std::uint32_t source, std::uint32_t target, ResampleQuality quality);

/// Premultiplies one source row of `pixels` (its RGBA bytes, `weights`'
/// source length wide) and filters it to one premultiplied float pixel
/// (r, g, b, a) per target column, written to `out`.
void resample_row_horizontal(const std::uint8_t* pixels, const ResampleWeights& weights, float* out);

/// Resamples `view` to target_width × target_height: a horizontal pass, a
/// vertical pass and the conversion back to straight 8-bit RGBA.
RgbaImage resample_rgba(const RgbaView& view, std::uint32_t target_width, std::uint32_t target_height,
                        ResampleQuality quality);

/// The bytes a resize from width × height to target_width × target_height
/// may need at `quality`: the bound checked before a resize is accepted.
std::uint64_t resize_work_estimate(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                                   std::uint32_t target_height, ResampleQuality quality);

}  // namespace brackmoor::common::image
