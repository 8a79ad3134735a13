// Rectangles and points: the strict readers and their two forms, the
// lenient hitbox reader, the valid-rectangle and hitbox rules, the work
// areas of the monitors and the numbers as written.
#include "pets/records/pet_geometry.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace brackmoor::pets {
namespace {

namespace bj = boost::json;
namespace cj = common::json;

// A text that does not parse fails the expectation here but still yields null, so the calling test
// goes on to its own checks.
bj::value geometry_json(std::string_view text) {
  auto value = cj::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : bj::value();
}

// Covers both forms of a rectangle with the exact error texts. The first case also shows that an
// unknown member is ignored and that an unsigned integer too large for a signed 64-bit one is read
// as the nearest double, which the expected literal rounds to as well.
TEST(PetGeometry, RectReadsAnObjectOrFourNumbers) {
  struct Case {
    std::string text;
    std::optional<Rect> rect;
    std::string error;  // when no rect
  };
  const std::vector<Case> cases = {
      {R"({"x":1,"y":-2,"width":3.5,"height":18446744073709551615,"extra":true})",
       Rect{1, -2, 3.5, 18446744073709551615.0}, ""},
      {R"([10,20,30,40])", Rect{10, 20, 30, 40}, ""},
      {R"({"x":1,"y":2,"width":3})", std::nullopt, "missing field `height`"},
      {R"({"x":"1","y":2,"width":3,"height":4})", std::nullopt, R"(invalid type: string "1", expected f64)"},
      {R"({"x":null,"y":2,"width":3,"height":4})", std::nullopt, "invalid type: null, expected f64"},
      {R"([1,2,3])", std::nullopt, "invalid length 3, expected struct Rect with 4 elements"},
      {R"([1,2,3,4,5])", std::nullopt, "invalid length 5, expected struct Rect with 4 elements"},
      {R"([1,2,true,4])", std::nullopt, "invalid type: boolean `true`, expected f64"},
      {R"("0,0,1,1")", std::nullopt, R"(invalid type: string "0,0,1,1", expected struct Rect)"},
  };
  // The presence of c.rect decides which half of a case is checked: the rectangle read or the
  // error message. The ASSERT lines come first because a result may only be asked for the side it
  // holds.
  for (const auto& c : cases) {
    auto rect = rect_from_json(geometry_json(c.text));
    if (c.rect) {
      ASSERT_TRUE(rect.has_value()) << c.text << ": " << rect.error().message;
      EXPECT_EQ(*rect, *c.rect) << c.text;
    } else {
      ASSERT_FALSE(rect.has_value()) << c.text;
      EXPECT_EQ(rect.error().message, c.error) << c.text;
    }
  }
}

// Points follow the same pattern as rectangles, with an array of exactly two numbers; one element
// too few or too many fails, and so does a numeric string.
TEST(PetGeometry, PointReadsAnObjectOrTwoNumbers) {
  struct Case {
    std::string text;
    std::optional<Point> point;
  };
  const std::vector<Case> cases = {
      {R"({"x":-5,"y":7.25})", Point{-5, 7.25}},
      {R"([3,4])", Point{3, 4}},
      {R"({"x":1})", std::nullopt},
      {R"([3])", std::nullopt},
      {R"([3,4,5])", std::nullopt},
      {R"(["3",4])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto point = point_from_json(geometry_json(c.text));
    // Comparing the two presence flags covers success and failure at once, and makes the
    // dereference below valid whenever the case expects a point.
    ASSERT_EQ(point.has_value(), c.point.has_value()) << c.text;
    if (c.point) {
      EXPECT_EQ(*point, *c.point) << c.text;
    }
  }
  EXPECT_EQ(point_from_json(geometry_json(R"({"y":1})")).error().message, "missing field `x`");
}

// One unreadable element discards the whole list, even when the ones before it were good, while an
// empty list reads as an empty vector rather than as nothing. The hitbox limits play no part in
// this reader.
TEST(PetGeometry, HitboxListReadsWholeOrNotAtAll) {
  struct Case {
    std::string rects;
    std::optional<std::vector<Rect>> expected;
  };
  const std::vector<Case> cases = {
      {R"([])", std::vector<Rect>{}},
      {R"([{"x":0,"y":0,"width":360,"height":664},{"x":-4.5,"y":9,"width":1,"height":2}])",
       std::vector<Rect>{{0, 0, 360, 664}, {-4.5, 9, 1, 2}}},
      {R"([{"x":0,"y":0,"width":1,"height":1},{"x":"0","y":0,"width":1,"height":1}])", std::nullopt},
      {R"([{"x":0,"y":0,"width":1}])", std::nullopt},
      // Only objects: the array form of a rectangle is not a hitbox.
      {R"([[0,0,1,1]])", std::nullopt},
      {R"([null])", std::nullopt},
  };
  // as_array throws for any other kind, so each text in the table must be a JSON array.
  for (const auto& c : cases) EXPECT_EQ(read_rects(geometry_json(c.rects).as_array()), c.expected) << c.rects;
}

// The bounds are inclusive, so 360 x 664 passes and 361 or 665 does not. Unlike a valid rectangle,
// a hitbox may have zero width and height, and its x and y need only be finite: 1e9 passes
// although it is far above kCoordinateLimit.
TEST(PetGeometry, HitboxRule) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Rect rect;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{0, 0, 360, 664}, true},   {{-99999.5, 1e9, 0, 0}, true}, {{0, 0, 361, 10}, false},
      {{0, 0, 10, 665}, false},   {{0, 0, -1, 10}, false},       {{0, 0, 10, -0.5}, false},
      {{kInf, 0, 10, 10}, false}, {{0, kNaN, 10, 10}, false},    {{0, 0, kNaN, 10}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_hitbox(c.rect), c.valid)
        << c.rect.x << " " << c.rect.y << " " << c.rect.width << "x" << c.rect.height;
  }
}

// The coordinate limit is exclusive on both sides: 99999.9 and -99999.9 pass, 100000 and -100000
// fail. Width and height must be above 0, so 0.001 is enough and 0 is not. The last two texts fail
// at reading, before the rule is applied.
TEST(PetGeometry, ValidRectangleRule) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {R"({"x":0,"y":0,"width":1920,"height":1040})", true},
      {R"([-99999.9,-5,99999.9,0.001])", true},
      {R"({"x":100000,"y":0,"width":10,"height":10})", false},
      {R"({"x":0,"y":-100000,"width":10,"height":10})", false},
      {R"({"x":0,"y":0,"width":100000,"height":10})", false},
      {R"({"x":0,"y":0,"width":0,"height":10})", false},
      {R"({"x":0,"y":0,"width":10,"height":-1})", false},
      {R"({"x":0,"y":0,"width":10})", false},
      {R"("wide")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_valid_rect(geometry_json(c.text)).has_value(), c.valid) << c.text;
  // Checked on a Rect directly because JSON has no way to write infinity.
  EXPECT_FALSE(is_valid_rect(Rect{kInf, 0, 10, 10}));
}

// A monitor that is no object, has no "workArea" or has an invalid one is passed over without
// ending the list. The array form of a rectangle is accepted here, which the hitbox reader
// refuses.
TEST(PetGeometry, WorkAreasOfTheMonitors) {
  struct Case {
    std::string monitors;
    std::vector<Rect> areas;
  };
  const std::vector<Case> cases = {
      {R"([{"workArea":{"x":0,"y":0,"width":1920,"height":1040}},{"name":"second"}])", {{0, 0, 1920, 1040}}},
      {R"([{"workArea":{"x":0,"y":0,"width":0,"height":1040}},{"workArea":[1920,0,1280,984]}])",
       {{1920, 0, 1280, 984}}},
      {R"([7,{"workArea":"full"},{"workArea":{"x":5,"y":6,"width":7,"height":8}}])", {{5, 6, 7, 8}}},
      {R"({"workArea":{"x":0,"y":0,"width":1,"height":1}})", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_work_areas(geometry_json(c.monitors)), c.areas) << c.monitors;

  // With 40 monitors, each x is the monitor's index, so the areas read also tell which monitors
  // they came from: 32 areas ending at x 31 means the first 32 were taken, not the last.
  bj::array many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(bj::object{{"workArea", bj::object{{"x", i}, {"y", 0}, {"width", 10}, {"height", 10}}}});
  }
  const bj::value monitors(std::move(many));
  const auto areas = read_work_areas(monitors);
  ASSERT_EQ(areas.size(), kWorkAreaLimit);
  EXPECT_EQ(areas.back().x, 31);
  // An explicit limit replaces the default one.
  EXPECT_EQ(read_work_areas(monitors, 2).size(), 2u);
}

// Integral values lose their fraction, so -20.0 is written as -20 and negative zero as 0. 1e300 is
// integral too but fits no integer type, so it stays in floating-point form.
TEST(PetGeometry, NumbersWrittenAsIntegersWhenIntegral) {
  struct Case {
    Rect rect;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{1544, 464, 360, 560}, R"({"x":1544,"y":464,"width":360,"height":560})"},
      {{-20.0, -0.0, 1.5, 1e15}, R"({"x":-20,"y":0,"width":1.5,"height":1000000000000000})"},
      {{0.1, 2.5e-3, 1e300, 0}, R"({"x":0.1,"y":0.0025,"width":1e300,"height":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(cj::to_string(rect_json(c.rect)), c.json);
  // What is written reads back as the same rectangle.
  for (const auto& c : cases) EXPECT_EQ(rect_from_json(rect_json(c.rect)), c.rect);
}

}  // namespace
}  // namespace brackmoor::pets
