/*
 * Turns a JSON list of crops and resizes into checked entries, then runs those entries on decoded
 * pixels. Parsing touches no pixels: it carries a running width and height from entry to entry, so
 * each crop bound, derived side and cost limit is judged against the size the earlier entries
 * leave. Applying does no checks of its own, so it needs a list parsed for exactly the size of the
 * image it gets. Crops only move a view over the buffer, resizes replace the buffer, and a final
 * pass packs the rows.
 */
#include "shell/helpers/image_operations.h"

#include <boost/json/value.hpp>

#include <cmath>
#include <cstring>

namespace brackmoor::shell {

namespace image_operations_detail {

constexpr const char* kDimensionOutOfRangeText = "Dimension out of range";
constexpr const char* kDimensionsNonnegativeText = "Dimensions must be nonnegative integers";
constexpr const char* kDimensionsNumbersText = "Dimensions must be numbers";
constexpr const char* kInvalidOperationsText = "Invalid image operations";
constexpr const char* kTooManyOperationsText = "Too many image operations";
constexpr const char* kInvalidOperationText = "Invalid image operation";
constexpr const char* kUnknownOperationText = "Unknown image operation";
constexpr const char* kInvalidCropText = "Invalid crop";
constexpr const char* kInvalidQualityText = "Invalid resize quality";
constexpr const char* kInvalidResizeText = "Invalid resize";
constexpr const char* kResizedTooLargeText = "Resized image exceeds 40 megapixels";
constexpr const char* kResizeTooLargeText = "Resize too large";
constexpr double kMaxDimension = 4294967295.0;

const boost::json::value* member(const boost::json::object& object, std::string_view key) {
  return object.if_contains(key);
}

/// A computed side: max(1, round(value)), or nothing above 32 bits.
std::optional<std::uint32_t> rounded_side(double value) {
  // A side never rounds down to nothing: 0.01 rounds to 0 and becomes 1.
  const double side = std::max(1.0, std::round(value));
  if (!(side <= kMaxDimension)) return std::nullopt;
  return static_cast<std::uint32_t>(side);
}

}  // namespace image_operations_detail

std::expected<std::optional<std::uint32_t>, std::string> parse_dimension(const boost::json::value* value) {
  using namespace image_operations_detail;
  // Absent is a success holding an empty optional, so callers must test the error first and the
  // presence second.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_uint64()) {
    if (value->get_uint64() > 4294967295ULL) return std::unexpected(kDimensionOutOfRangeText);
    return static_cast<std::uint32_t>(value->get_uint64());
  }
  if (value->is_int64() && value->get_int64() >= 0) {
    if (value->get_int64() > 4294967295LL) return std::unexpected(kDimensionOutOfRangeText);
    return static_cast<std::uint32_t>(value->get_int64());
  }
  // Negative integers land here with the doubles, so -1 gets the same message as 2.5, while 3.0
  // passes as 3.
  if (value->is_int64() || value->is_double()) {
    const double number = value->is_int64() ? static_cast<double>(value->get_int64()) : value->get_double();
    // The range has to be settled before the cast below, since converting an out-of-range double
    // to an integer is undefined. NaN fails the first comparison because it differs from itself.
    if (number != std::trunc(number) || number < 0 || number > kMaxDimension) {
      return std::unexpected(kDimensionsNonnegativeText);
    }
    return static_cast<std::uint32_t>(number);
  }
  return std::unexpected(kDimensionsNumbersText);
}

std::expected<std::vector<ImageOperation>, std::string> parse_image_operations(
    const boost::json::value* operations, std::uint32_t width, std::uint32_t height) {
  using namespace image_operations_detail;
  using common::image::ResampleQuality;
  std::vector<ImageOperation> list;
  if (operations == nullptr || operations->is_null()) return list;
  const auto* array = operations->if_array();
  if (array == nullptr) return std::unexpected(kInvalidOperationsText);
  if (array->size() > kMaxImageOperations) return std::unexpected(kTooManyOperationsText);
  // The running size: what the image will measure once the entries parsed so far have been
  // applied.
  std::uint32_t w = width;
  std::uint32_t h = height;
  for (const boost::json::value& element : *array) {
    const auto* object = element.if_object();
    if (object == nullptr) return std::unexpected(kInvalidOperationText);
    const auto* type_value = member(*object, "type");
    const auto* type = type_value != nullptr ? type_value->if_string() : nullptr;
    if (type == nullptr || (*type != "crop" && *type != "resize")) return std::unexpected(kUnknownOperationText);
    ImageOperation entry;
    if (*type == "crop") {
      std::optional<std::uint32_t> sides[4];
      const char* keys[4] = {"x", "y", "width", "height"};
      for (int i = 0; i < 4; ++i) {
        auto side = parse_dimension(member(*object, keys[i]));
        if (!side) return std::unexpected(std::move(side.error()));
        sides[i] = *side;
      }
      // x and y may be absent and default to 0, but a crop must give both sides, each at least 1.
      if (!sides[2] || !sides[3] || *sides[2] == 0 || *sides[3] == 0) return std::unexpected(kInvalidCropText);
      entry.kind = ImageOperation::Kind::Crop;
      entry.x = sides[0].value_or(0);
      entry.y = sides[1].value_or(0);
      entry.width = *sides[2];
      entry.height = *sides[3];
      // Summed in 64 bits, because x = 4294967295 plus width 1 would wrap to 0 in 32 bits and
      // pass. With a running width of 100, x = 60 allows a width of 40 but not 41.
      if (std::uint64_t{entry.x} + entry.width > w || std::uint64_t{entry.y} + entry.height > h) {
        return std::unexpected(kInvalidCropText);
      }
    } else {
      entry.kind = ImageOperation::Kind::Resize;
      const auto* quality = member(*object, "quality");
      if (quality == nullptr || quality->is_null()) {
        entry.quality = ResampleQuality::Best;
      } else if (const auto* name = quality->if_string(); name != nullptr && *name == "good") {
        entry.quality = ResampleQuality::Good;
      } else if (name != nullptr && *name == "better") {
        entry.quality = ResampleQuality::Better;
      } else if (name != nullptr && *name == "best") {
        entry.quality = ResampleQuality::Best;
      } else {
        return std::unexpected(kInvalidQualityText);
      }
      auto target_width = parse_dimension(member(*object, "width"));
      if (!target_width) return std::unexpected(std::move(target_width.error()));
      auto target_height = parse_dimension(member(*object, "height"));
      if (!target_height) return std::unexpected(std::move(target_height.error()));
      const auto& tw = *target_width;
      const auto& th = *target_height;
      // One side is enough, as the other is derived from it; a given side must not be 0.
      if ((tw && *tw == 0) || (th && *th == 0) || (!tw && !th)) return std::unexpected(kInvalidResizeText);
      // The ratio is that of the running size, not of the source image. h is not 0 here: transform
      // refuses empty images before parsing, and no entry with a zero side gets through.
      const double aspect = static_cast<double>(w) / static_cast<double>(h);
      if (tw && th) {
        entry.width = *tw;
        entry.height = *th;
      } else if (tw) {
        // From 4000 × 3000, a width of 1000 gives 1000 / 1.333 = 750.
        const auto side = rounded_side(static_cast<double>(*tw) / aspect);
        if (!side) return std::unexpected(kInvalidResizeText);
        entry.width = *tw;
        entry.height = *side;
      } else {
        const auto side = rounded_side(static_cast<double>(*th) * aspect);
        // A long thin image can push the derived side past 32 bits: 40000000 × 1 resized to height
        // 1000 would need a width of 40000000000.
        if (!side) return std::unexpected(kInvalidResizeText);
        entry.width = *side;
        entry.height = *th;
      }
      // The product is taken in 64 bits; 65536 × 65536 would be 0 in 32 bits.
      if (std::uint64_t{entry.width} * entry.height > kMaxImagePixels) return std::unexpected(kResizedTooLargeText);
      // A resize to the running size costs nothing, because apply_image_operations skips it under
      // the same condition. Keep the two conditions in step.
      if ((entry.width != w || entry.height != h) &&
          common::image::resize_work_estimate(w, h, entry.width, entry.height, entry.quality) > kMaxResizeWorkBytes) {
        return std::unexpected(kResizeTooLargeText);
      }
    }
    // The next entry is judged against this entry's result.
    w = entry.width;
    h = entry.height;
    list.push_back(entry);
  }
  return list;
}

void apply_image_operations(common::image::RgbaImage& image, const std::vector<ImageOperation>& operations) {
  common::image::RgbaView view{image.pixels.data(), image.width * 4, 0, 0, image.width, image.height};
  for (const ImageOperation& entry : operations) {
    if (entry.kind == ImageOperation::Kind::Crop) {
      // Offsets add up because a crop is relative to the one before: x = 10 followed by x = 5
      // starts at column 15. The stride stays that of the full buffer.
      view.left += entry.x;
      view.top += entry.y;
      view.width = entry.width;
      view.height = entry.height;
      continue;
    }
    if (entry.width == view.width && entry.height == view.height) continue;
    // The view still points into the old pixels while they are resampled, and must be rebuilt once
    // the image has been replaced.
    image = common::image::resample_rgba(view, entry.width, entry.height, entry.quality);
    view = common::image::RgbaView{image.pixels.data(), image.width * 4, 0, 0, image.width, image.height};
  }
  // The view becomes the whole buffer: rows moved to the front in place.
  const std::size_t row_bytes = std::size_t{view.width} * 4;
  // Rows go in ascending order so that no row is overwritten before it has moved: its target never
  // lies beyond its source. For a stride of 40 and a 4 pixel wide crop at left 2, top 1, row 0
  // moves from byte 48 to 0 and row 1 from 88 to 16.
  for (std::uint32_t row = 0; row < view.height; ++row) {
    const std::size_t from = std::size_t{view.top + row} * view.stride + std::size_t{view.left} * 4;
    // Source and target can overlap, or coincide when nothing was cropped, hence memmove and not
    // memcpy.
    std::memmove(image.pixels.data() + row * row_bytes, image.pixels.data() + from, row_bytes);
  }
  // Cut only after the last row has moved, since the rows are read from beyond the new end.
  image.pixels.resize(row_bytes * view.height);
  image.pixels.shrink_to_fit();
  image.width = view.width;
  image.height = view.height;
}

}  // namespace brackmoor::shell
