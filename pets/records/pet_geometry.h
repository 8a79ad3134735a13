// The geometry records of the Pet Assistant: rectangles (window bounds,
// display work areas, hitboxes) and points (the pointer), read from and
// written to their JSON forms, and the rules that decide which of them count.
#pragma once

#include "common/json/record_reader.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <vector>

namespace brackmoor::pets {

/// A coordinate or extent of a valid rectangle stays below this in absolute value.
inline constexpr double kCoordinateLimit = 100'000;
/// The largest hitbox the pet window may report.
inline constexpr double kMaxHitboxWidth = 360;
inline constexpr double kMaxHitboxHeight = 664;
/// The most monitors whose work areas are read.
inline constexpr std::size_t kWorkAreaLimit = 32;

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

/// A number as the pets write it: an integer when the value is integral (and
/// exactly representable), else a floating-point number.
boost::json::value pet_number(double value);

/// A rectangle from {"x", "y", "width", "height"} or from an array of exactly
/// those four numbers; any number kind is taken. A missing or non-numeric
/// member is a read error.
common::json::RecordResult<Rect> rect_from_json(const boost::json::value& value);
/// A point from {"x", "y"} or from an array of exactly two numbers, x first.
common::json::RecordResult<Point> point_from_json(const boost::json::value& value);
/// {"x", "y", "width", "height"}, integral values written as integers.
boost::json::object rect_json(const Rect& rect);

/// An object whose four members are numbers; nothing for anything else
/// (arrays included).
std::optional<Rect> read_rect(const boost::json::value& value);
/// read_rect of each element in order; nothing when any element gives nothing.
std::optional<std::vector<Rect>> read_rects(const boost::json::array& values);

/// Four finite numbers below kCoordinateLimit in absolute value, width and
/// height above 0.
bool is_valid_rect(const Rect& rect);
/// rect_from_json followed by is_valid_rect: window bounds and work areas
/// that do not read or are not valid count as absent.
std::optional<Rect> read_valid_rect(const boost::json::value& value);
/// Finite x and y; 0 <= width <= kMaxHitboxWidth and 0 <= height <= kMaxHitboxHeight.
bool is_valid_hitbox(const Rect& rect);

/// The valid "workArea" rectangles of the first `limit` monitors, in order;
/// monitors without one are skipped. A value that is not an array has none.
std::vector<Rect> read_work_areas(const boost::json::value& monitors, std::size_t limit = kWorkAreaLimit);

}  // namespace brackmoor::pets
