/*
 * Converts pet rectangles and points between JSON and structs and checks their ranges. There are
 * two ways in: the *_from_json readers take an object or an array and say what is wrong, while
 * read_rect() and read_rects() take objects and give just nothing on failure. Reading does not
 * check ranges; is_valid_rect() and is_valid_hitbox() do that separately, and read_valid_rect()
 * joins both steps for the work areas. On the way out, pet_number() turns whole doubles into
 * integers.
 */
#include "pets/records/pet_geometry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace brackmoor::pets {

namespace bj = boost::json;
namespace cj = common::json;

namespace {

// Doubles in this range convert to int64 and back without loss.
constexpr double kExactIntegerLimit = 9'007'199'254'740'992.0;  // 2^53

// Takes signed, unsigned and floating JSON numbers alike; integers beyond 2^53 may be rounded.
std::optional<double> number_of(const bj::value& value) {
  if (!value.is_number()) return std::nullopt;
  return value.to_number<double>();
}

// An array holding exactly `count` numbers, read into `out`.
cj::RecordResult<void> read_numbers(const bj::array& array, std::string_view expected, double* out, std::size_t count) {
  // Extra elements are refused like missing ones. Three numbers for a Rect give "invalid length 3,
  // expected struct Rect with 4 elements".
  if (array.size() != count) {
    return std::unexpected(
        cj::RecordError{fmt::format("invalid length {}, expected {} with {} elements", array.size(), expected, count)});
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto number = number_of(array[i]);
    // Earlier elements are already in `out` by now, so callers may use it only after success.
    if (!number) return std::unexpected(cj::invalid_type(array[i], "f64"));
    out[i] = *number;
  }
  return {};
}

}  // namespace

// Boost.JSON writes the double 12.0 as 1.2E1; as an integer it comes out as 12. 12.5 stays a
// double.
bj::value pet_number(double value) {
  // The range test must come before the cast, which is undefined for values that int64 cannot
  // hold. NaN and infinities fall through unchanged, and -0.0 becomes 0.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= kExactIntegerLimit) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

// An array is read by position: x, y, width, height. For an object the fields are read in that
// same order and the first bad one gives the error. Negative or huge values pass.
cj::RecordResult<Rect> rect_from_json(const bj::value& value) {
  constexpr std::string_view kExpected = "struct Rect";
  if (const auto* array = value.if_array()) {
    double numbers[4];
    if (auto read = read_numbers(*array, kExpected, numbers, 4); !read) return std::unexpected(read.error());
    return Rect{numbers[0], numbers[1], numbers[2], numbers[3]};
  }
  auto object = cj::as_record(value, kExpected);
  if (!object) return std::unexpected(object.error());
  auto x = cj::required_f64(**object, "x");
  if (!x) return std::unexpected(x.error());
  auto y = cj::required_f64(**object, "y");
  if (!y) return std::unexpected(y.error());
  auto width = cj::required_f64(**object, "width");
  if (!width) return std::unexpected(width.error());
  auto height = cj::required_f64(**object, "height");
  if (!height) return std::unexpected(height.error());
  return Rect{*x, *y, *width, *height};
}

cj::RecordResult<Point> point_from_json(const bj::value& value) {
  constexpr std::string_view kExpected = "struct Point";
  if (const auto* array = value.if_array()) {
    double numbers[2];
    if (auto read = read_numbers(*array, kExpected, numbers, 2); !read) return std::unexpected(read.error());
    return Point{numbers[0], numbers[1]};
  }
  auto object = cj::as_record(value, kExpected);
  if (!object) return std::unexpected(object.error());
  auto x = cj::required_f64(**object, "x");
  if (!x) return std::unexpected(x.error());
  auto y = cj::required_f64(**object, "y");
  if (!y) return std::unexpected(y.error());
  return Point{*x, *y};
}

bj::object rect_json(const Rect& rect) {
  return bj::object{{"x", pet_number(rect.x)},
                    {"y", pet_number(rect.y)},
                    {"width", pet_number(rect.width)},
                    {"height", pet_number(rect.height)}};
}

// Stricter in form than rect_from_json(): an array is refused.
std::optional<Rect> read_rect(const bj::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  double numbers[4];
  constexpr std::string_view kKeys[] = {"x", "y", "width", "height"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto* member = object->if_contains(kKeys[i]);
    // A missing key and a value that is not a number end the same way.
    const auto number = member ? number_of(*member) : std::nullopt;
    if (!number) return std::nullopt;
    numbers[i] = *number;
  }
  return Rect{numbers[0], numbers[1], numbers[2], numbers[3]};
}

// All or nothing: one bad element discards the rest. An empty array gives an empty list, not
// nullopt.
std::optional<std::vector<Rect>> read_rects(const bj::array& values) {
  std::vector<Rect> rects;
  rects.reserve(values.size());
  for (const auto& value : values) {
    auto rect = read_rect(value);
    if (!rect) return std::nullopt;
    rects.push_back(*rect);
  }
  return rects;
}

// The limit itself is already out of range, and a rectangle without area is invalid. Coordinates
// may be negative.
bool is_valid_rect(const Rect& rect) {
  for (const double v : {rect.x, rect.y, rect.width, rect.height}) {
    if (!std::isfinite(v) || std::fabs(v) >= kCoordinateLimit) return false;
  }
  return rect.width > 0 && rect.height > 0;
}

// Accepts the array form too, and drops the reason for a failure.
std::optional<Rect> read_valid_rect(const bj::value& value) {
  auto rect = rect_from_json(value);
  if (!rect || !is_valid_rect(*rect)) return std::nullopt;
  return *rect;
}

// Looser than is_valid_rect(): a zero size is allowed, the maximum sizes are included, and x and y
// need only be finite.
bool is_valid_hitbox(const Rect& rect) {
  return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) && std::isfinite(rect.height) &&
         rect.width >= 0 && rect.width <= kMaxHitboxWidth && rect.height >= 0 && rect.height <= kMaxHitboxHeight;
}

std::vector<Rect> read_work_areas(const bj::value& monitors, std::size_t limit) {
  std::vector<Rect> areas;
  const auto* array = monitors.if_array();
  if (array == nullptr) return areas;
  // `limit` counts the monitors looked at, not the areas found: with a limit of 2 and a bad first
  // monitor, at most one area comes back.
  const std::size_t count = std::min(array->size(), limit);
  for (std::size_t i = 0; i < count; ++i) {
    const auto* monitor = (*array)[i].if_object();
    // Monitors that are not objects or lack the key are skipped, so the result's indexes need not
    // match the input's.
    const auto* area = monitor ? monitor->if_contains("workArea") : nullptr;
    if (area == nullptr) continue;
    if (auto rect = read_valid_rect(*area)) areas.push_back(*rect);
  }
  return areas;
}

}  // namespace brackmoor::pets
