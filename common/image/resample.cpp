/*
 * Maps each target pixel back onto a window of source pixels, weighs that window with the chosen
 * filter, and applies the weights along rows first and columns second. resample_rgba drives this:
 * it builds one weight table per axis, filters the needed source rows into premultiplied floats,
 * then combines those rows and divides alpha back out. Both passes find their weights through the
 * offset in each tap record, so records and weights have to be appended together. The work
 * estimate touches no pixels; it repeats the window arithmetic on the dimensions alone.
 */
#include "common/image/resample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace brackmoor::common::image {

namespace resample_detail {

/// A double to unsigned 32 bits, saturating at both ends.
std::uint32_t saturate_u32(double value) {
  // Written as a negated comparison so that NaN also gives 0; casting NaN or a negative value to
  // an unsigned type is undefined.
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

/// A double to unsigned 64 bits, saturating at both ends.
std::uint64_t saturate_u64(double value) {
  if (!(value > 0)) return 0;
  // The literal rounds to 2^64 as a double, so this catches the first value that would not fit;
  // the next double below it still casts.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

/// Saturating arithmetic for the estimate.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  // The builtin answers true on overflow, and the wrapped sum is then dropped in favour of the
  // maximum.
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

/// A premultiplied float channel back to 8 bits, halves away from zero.
std::uint8_t to_byte(float value) {
  const float rounded = std::round(value);
  // The clamp comes before the cast because converting an out-of-range float to a byte is
  // undefined.
  return static_cast<std::uint8_t>(std::clamp(rounded, 0.0f, 255.0f));
}

}  // namespace resample_detail

double resample_support(ResampleQuality quality) {
  switch (quality) {
    case ResampleQuality::Good: return 1.0;
    case ResampleQuality::Better: return 2.0;
    case ResampleQuality::Best: return 3.0;
  }
  return 3.0;
}

double resample_kernel(ResampleQuality quality, double x) {
  const double t = std::abs(x);
  switch (quality) {
    case ResampleQuality::Good:
      return std::max(0.0, 1.0 - t);
    case ResampleQuality::Better:
      // The two cubic pieces meet at zero when t is 1. The outer one goes negative, for example
      // -0.0625 at t = 1.5, which is why results can overshoot the byte range.
      if (t < 1.0) return 1.5 * t * t * t - 2.5 * t * t + 1.0;
      if (t < 2.0) return -0.5 * t * t * t + 2.5 * t * t - 4.0 * t + 2.0;
      return 0.0;
    case ResampleQuality::Best: {
      // Zero needs its own answer, since the formula below would divide zero by zero.
      if (x == 0.0) return 1.0;
      // Whole distances give an exact zero instead of a tiny sine residue. At equal source and
      // target sizes every distance is whole, so each pixel keeps just its own value.
      if (t >= 3.0 || t == std::floor(t)) return 0.0;
      const double pt = std::numbers::pi * t;
      return 3.0 * std::sin(pt) * std::sin(pt / 3.0) / (pt * pt);
    }
  }
  return 0.0;
}

ResampleWeights build_resample_weights(std::uint32_t source, std::uint32_t target, ResampleQuality quality) {
  using namespace resample_detail;
  ResampleWeights table;
  table.taps.reserve(target);
  const double scale = static_cast<double>(source) / static_cast<double>(target);
  // When shrinking, the filter is stretched by the scale so that it spans the source pixels being
  // merged; when enlarging it keeps its own width. For 100 to 50 with Best, v is 2 and the radius
  // 6.
  const double v = std::max(scale, 1.0);
  const double radius = resample_support(quality) * v;
  std::vector<double> w;
  for (std::uint32_t i = 0; i < target; ++i) {
    // Positions are measured at pixel centres: from 4 to 2 pixels the scale is 2 and the centres
    // fall at 1 and 3.
    const double centre = (static_cast<double>(i) + 0.5) * scale;
    // Rounding picks the pixels whose centres lie inside the window, and a negative start
    // saturates to 0. From 3 to 7 with Good, target 0 has its centre near 0.21 and radius 1, so
    // first is 0 and end is 1.
    const std::uint32_t first = saturate_u32(std::floor(centre - radius + 0.5));
    const std::uint32_t end = std::min(saturate_u32(std::floor(centre + radius + 0.5)), source);
    w.clear();
    double sum = 0.0;
    for (std::uint32_t j = first; j < end; ++j) {
      const double weight = resample_kernel(quality, (static_cast<double>(j) + 0.5 - centre) / v);
      w.push_back(weight);
      sum += weight;
    }
    ResampleTaps taps;
    taps.offset = static_cast<std::uint32_t>(table.weights.size());
    // Dividing by a sum this close to zero would blow the weights up.
    if (std::abs(sum) < 1e-9) {
      // No usable taps: the nearest source pixel stands in.
      const double nearest = std::max(std::floor(centre), 0.0);
      taps.first = std::min(source - 1, saturate_u32(nearest));
      taps.count = 1;
      table.weights.push_back(1.0f);
    } else {
      taps.first = first;
      taps.count = static_cast<std::uint32_t>(w.size());
      // Dividing by the sum keeps a flat colour flat, also at the borders where the window is cut
      // short.
      for (const double weight : w) table.weights.push_back(static_cast<float>(weight / sum));
    }
    table.taps.push_back(taps);
  }
  return table;
}

void resample_row_horizontal(const std::uint8_t* pixels, const ResampleWeights& weights, float* out) {
  // Premultiply the columns the taps reach once, then filter.
  std::uint32_t reach = 0;
  // The table's last source index sets how many pixels are read from the row, so the caller's row
  // must be at least that long.
  for (const ResampleTaps& taps : weights.taps) reach = std::max(reach, taps.first + taps.count);
  // Keeps its capacity from row to row on each thread. Old contents do no harm, as the loop below
  // overwrites every float up to reach.
  thread_local std::vector<float> premultiplied;
  premultiplied.resize(std::size_t{reach} * 4);
  for (std::uint32_t x = 0; x < reach; ++x) {
    const std::uint8_t* p = pixels + std::size_t{x} * 4;
    const float a = static_cast<float>(p[3]);
    float* q = premultiplied.data() + std::size_t{x} * 4;
    q[0] = static_cast<float>(p[0]) * a / 255.0f;
    q[1] = static_cast<float>(p[1]) * a / 255.0f;
    q[2] = static_cast<float>(p[2]) * a / 255.0f;
    q[3] = a;
  }
  for (const ResampleTaps& taps : weights.taps) {
    // The sums are left unclamped and unrounded: values under 0 or over 255 still have to cancel
    // out in the vertical pass.
    float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
    const float* w = weights.weights.data() + taps.offset;
    const float* q = premultiplied.data() + std::size_t{taps.first} * 4;
    for (std::uint32_t k = 0; k < taps.count; ++k, q += 4) {
      r += w[k] * q[0];
      g += w[k] * q[1];
      b += w[k] * q[2];
      a += w[k] * q[3];
    }
    out[0] = r;
    out[1] = g;
    out[2] = b;
    out[3] = a;
    out += 4;
  }
}

RgbaImage resample_rgba(const RgbaView& view, std::uint32_t target_width, std::uint32_t target_height,
                        ResampleQuality quality) {
  using namespace resample_detail;
  const ResampleWeights horizontal = build_resample_weights(view.width, target_width, quality);
  const ResampleWeights vertical = build_resample_weights(view.height, target_height, quality);

  // Only the source rows some vertical tap reads are filtered horizontally.
  std::uint32_t low = view.height;
  std::uint32_t high = 0;
  for (const ResampleTaps& taps : vertical.taps) {
    low = std::min(low, taps.first);
    high = std::max(high, taps.first + taps.count);
  }
  const std::size_t row_floats = std::size_t{target_width} * 4;
  // Row y of the view is stored at index y - low, so each later lookup has to subtract low too.
  std::vector<float> rows(std::size_t{high - low} * row_floats);
  for (std::uint32_t y = low; y < high; ++y) {
    const std::uint8_t* source =
        view.pixels + std::size_t{view.top + y} * view.stride + std::size_t{view.left} * 4;
    resample_row_horizontal(source, horizontal, rows.data() + std::size_t{y - low} * row_floats);
  }

  RgbaImage image;
  image.width = target_width;
  image.height = target_height;
  image.pixels.resize(std::size_t{target_width} * target_height * 4);
  for (std::uint32_t r = 0; r < target_height; ++r) {
    const ResampleTaps& taps = vertical.taps[r];
    const float* w = vertical.weights.data() + taps.offset;
    std::uint8_t* out = image.pixels.data() + std::size_t{r} * target_width * 4;
    for (std::uint32_t c = 0; c < target_width; ++c, out += 4) {
      float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      const float* column = rows.data() + std::size_t{taps.first - low} * row_floats + std::size_t{c} * 4;
      for (std::uint32_t k = 0; k < taps.count; ++k, column += row_floats) {
        acc[0] += w[k] * column[0];
        acc[1] += w[k] * column[1];
        acc[2] += w[k] * column[2];
        acc[3] += w[k] * column[3];
      }
      // Visibility is decided on the rounded alpha: 0.4 becomes 0 and the pixel stays blank, while
      // 0.5 becomes 1.
      const std::uint8_t alpha = to_byte(std::clamp(acc[3], 0.0f, 255.0f));
      if (alpha == 0) continue;  // (0, 0, 0, 0), as allocated
      // Colour is divided by the unclamped alpha, so a shared overshoot cancels: 260 over 260
      // gives 255, not 260.
      const float d = std::max(acc[3], 0.5f);
      out[0] = to_byte(255.0f * acc[0] / d);
      out[1] = to_byte(255.0f * acc[1] / d);
      out[2] = to_byte(255.0f * acc[2] / d);
      out[3] = alpha;
    }
  }
  return image;
}

std::uint64_t resize_work_estimate(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                                   std::uint32_t target_height, ResampleQuality quality) {
  using namespace resample_detail;
  const double s = resample_support(quality);
  // Floored at 1 just as v is in build_resample_weights; the two must change together.
  const double rh = std::max(static_cast<double>(width) / static_cast<double>(target_width), 1.0);
  const double rv = std::max(static_cast<double>(height) / static_cast<double>(target_height), 1.0);
  // The window spans twice the stretched support, and the 2 added leaves room for rounding at its
  // ends.
  const std::uint64_t nh = add_sat(saturate_u64(std::ceil(2.0 * s * rh)), 2);
  const std::uint64_t nv = add_sat(saturate_u64(std::ceil(2.0 * s * rv)), 2);
  const std::uint64_t W = width, H = height, TW = target_width, TH = target_height;
  const std::uint64_t A = std::min({H, TH, nv});
  // A target pixel cannot use more taps than the source has pixels.
  const std::uint64_t B = std::min(W, nh);
  const std::uint64_t C = std::min(H, nv);
  // (4·B + 12)·TW + 16·((A + 2)·TW + W) + (4·(C + TW) + 12)·TH
  const std::uint64_t first = mul_sat(add_sat(mul_sat(4, B), 12), TW);
  const std::uint64_t second = mul_sat(16, add_sat(mul_sat(add_sat(A, 2), TW), W));
  const std::uint64_t third = mul_sat(add_sat(mul_sat(4, add_sat(C, TW)), 12), TH);
  return add_sat(add_sat(first, second), third);
}

}  // namespace brackmoor::common::image
