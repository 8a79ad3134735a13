// The "petAssistant" settings record: its defaults, the members that make a
// read fail, the forms it accepts, the exact JSON it writes and round trips
// through the stored text.
#include "pets/records/pet_settings.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace brackmoor::pets {
namespace {

namespace bj = boost::json;
namespace cj = common::json;

// Text that does not parse is reported here and replaced by null, so the caller still gets a value
// to work on.
bj::value settings_json(std::string_view text) {
  auto value = cj::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : bj::value();
}

// Goes through the serializer and then to text, so comparisons with it cover member order and
// number form as well as values.
std::string written(const PetSettings& settings) { return cj::to_string(serialize_pet_assistant_settings(settings)); }

constexpr std::string_view kKey = "ba82ded0-1ad4-45f7-a9e9-c153aced0400";

// Checks the defaults field by field and as written text, then uses them as the reference for
// reading an empty object. Size 1.0 is written as 1 because it is integral.
TEST(PetSettings, DefaultsFillEveryAbsentMember) {
  const PetSettings defaults = default_pet_settings();
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.selected_id, "");
  EXPECT_EQ(defaults.size, 1.0);
  EXPECT_FALSE(defaults.position.has_value());
  EXPECT_TRUE(defaults.extra.empty());
  EXPECT_EQ(written(defaults), R"({"enabled":false,"selectedId":"","size":1,"position":null})");

  auto empty = pet_settings_from_json(settings_json("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, defaults);
  // A null position reads like an absent one and does not disturb the member beside it.
  auto null_position = pet_settings_from_json(settings_json(R"({"enabled":true,"position":null})"));
  ASSERT_TRUE(null_position.has_value());
  EXPECT_TRUE(null_position->enabled);
  EXPECT_FALSE(null_position->position.has_value());
}

// An absent entry, one of the wrong kind and one with a bad member all end in the same defaults,
// and no error reaches the caller.
TEST(PetSettings, StoredEntryFallsBackToDefaultsWhenItDoesNotRead) {
  struct Case {
    std::optional<std::string> entry;  // none: the entry is absent
    bool enabled;                      // what the pets then see
  };
  // The row with "Right" is the telling one: its "enabled" is true and readable, yet the capital
  // letter deep in the position discards the whole record, so the pets see false.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {R"("broken")", false},
      {R"([true])", false},
      {R"({"enabled":"yes"})", false},
      {R"({"enabled":true,"position":{"x":1,"y":2,"width":3,"height":4,"side":"Right"}})", false},
      {R"({"enabled":true})", true},
  };
  for (const auto& c : cases) {
    // Keeps an absent entry apart from one that is present but unreadable; both are passed through
    // the same function.
    const auto entry = c.entry ? std::optional<bj::value>(settings_json(*c.entry)) : std::nullopt;
    const PetSettings settings = stored_pet_settings(entry);
    EXPECT_EQ(settings.enabled, c.enabled) << c.entry.value_or("(absent)");
    // Checking "enabled" alone would not show a partly kept record, so the rows that fall back are
    // compared with the defaults as a whole.
    if (!c.enabled) {
      EXPECT_EQ(settings, default_pet_settings()) << c.entry.value_or("(absent)");
    }
  }
}

// Pins the exact message for each way a read can fail, from the record itself down to the side and
// vertical inside a position. Errors from the nested readers arrive unchanged, without the name of
// the member they came from: a bad size and a bad x both say only that f64 was expected.
TEST(PetSettings, EachMemberOfTheWrongKindFailsTheWholeRead) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Two boundaries are worth noting. An array is refused for the record but accepted for the
  // position, where 3 and 7 elements fall just outside the allowed 4 to 6. An object for "side" is
  // read as a variant only with exactly one member, so one with both "left" and "right" is
  // reported as a map.
  const std::vector<Case> cases = {
      {R"("on")", R"(invalid type: string "on", expected struct PetSettings)"},
      {R"([])", "invalid type: sequence, expected struct PetSettings"},
      {R"({"enabled":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"selectedId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"selectedId":null})", "invalid type: null, expected a string"},
      {R"({"size":"1.5"})", R"(invalid type: string "1.5", expected f64)"},
      {R"({"size":null})", "invalid type: null, expected f64"},
      {R"({"position":"here"})", R"(invalid type: string "here", expected struct PetPosition)"},
      {R"({"position":{"x":1,"y":2}})", "missing field `width`"},
      {R"({"position":{"x":1,"y":2,"width":3}})", "missing field `height`"},
      {R"({"position":{"x":"1","y":2,"width":3,"height":4}})", R"(invalid type: string "1", expected f64)"},
      {R"({"position":{"x":1,"y":2,"width":3,"height":4,"side":"Right"}})",
       "unknown variant `Right`, expected `left` or `right`"},
      {R"({"position":{"x":1,"y":2,"width":3,"height":4,"side":"middle"}})",
       "unknown variant `middle`, expected `left` or `right`"},
      {R"({"position":{"x":1,"y":2,"width":3,"height":4,"vertical":"Top"}})",
       "unknown variant `Top`, expected `top` or `bottom`"},
      {R"({"position":{"x":1,"y":2,"width":3,"height":4,"side":1}})", "invalid type: integer `1`, expected enum Side"},
      {R"({"position":{"x":1,"y":2,"width":3,"height":4,"vertical":true}})",
       "invalid type: boolean `true`, expected enum Vertical"},
      {R"({"position":{"x":1,"y":2,"width":3,"height":4,"side":{"left":1}}})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"position":{"x":1,"y":2,"width":3,"height":4,"side":{"up":null}}})",
       "unknown variant `up`, expected `left` or `right`"},
      {R"({"position":{"x":1,"y":2,"width":3,"height":4,"side":{"left":null,"right":null}}})",
       "invalid type: map, expected enum Side"},
      {R"({"position":[1,2,3]})", "invalid length 3, expected struct PetPosition with 4 to 6 elements"},
      {R"({"position":[1,2,3,4,"left","top",7]})",
       "invalid length 7, expected struct PetPosition with 4 to 6 elements"},
      {R"({"position":[1,2,"3",4]})", R"(invalid type: string "3", expected f64)"},
      {R"({"position":[1,2,3,4,"east"]})", "unknown variant `east`, expected `left` or `right`"},
  };
  for (const auto& c : cases) {
    auto settings = pet_settings_from_json(settings_json(c.text));
    // Stops the test if a text reads after all, because error() may only be called on a failed
    // result.
    ASSERT_FALSE(settings.has_value()) << c.text;
    EXPECT_EQ(settings.error().message, c.error) << c.text;
  }
}

// Lists the accepted spellings of a position and what each gives. Bounds are not validated: a
// width of 18446744073709551615 is read although it is far beyond what a valid rectangle may have.
TEST(PetSettings, PositionFormsThatRead) {
  struct Case {
    std::string position;
    PetPosition expected;
  };
  // Side and vertical default independently, so [1,2,3,4,"left"] gives left with the default
  // bottom. An unknown member such as "anchor" is dropped here, whereas unknown members of the
  // settings record itself are kept.
  const std::vector<Case> cases = {
      {R"({"x":1544,"y":464,"width":360,"height":560})", {1544, 464, 360, 560, Side::Right, Vertical::Bottom}},
      {R"({"x":-10,"y":0.5,"width":18446744073709551615,"height":4,"side":"left","vertical":"top"})",
       {-10, 0.5, 18446744073709551615.0, 4, Side::Left, Vertical::Top}},
      // The settings check lets null and the empty string through, so they read as the default.
      {R"({"x":1,"y":2,"width":3,"height":4,"side":null,"vertical":null})",
       {1, 2, 3, 4, Side::Right, Vertical::Bottom}},
      {R"({"x":1,"y":2,"width":3,"height":4,"side":"","vertical":""})", {1, 2, 3, 4, Side::Right, Vertical::Bottom}},
      {R"({"x":1,"y":2,"width":3,"height":4,"side":{"left":null},"vertical":{"top":null}})",
       {1, 2, 3, 4, Side::Left, Vertical::Top}},
      {R"({"x":1,"y":2,"width":3,"height":4,"anchor":"ignored"})", {1, 2, 3, 4, Side::Right, Vertical::Bottom}},
      {R"([1,2,3,4])", {1, 2, 3, 4, Side::Right, Vertical::Bottom}},
      {R"([1,2,3,4,"left"])", {1, 2, 3, 4, Side::Left, Vertical::Bottom}},
      {R"([1,2,3,4,"left","top"])", {1, 2, 3, 4, Side::Left, Vertical::Top}},
  };
  for (const auto& c : cases) {
    auto position = pet_position_from_json(settings_json(c.position));
    ASSERT_TRUE(position.has_value()) << c.position << ": " << position.error().message;
    EXPECT_EQ(*position, c.expected) << c.position;
  }
}

// Range checking is a separate step: a size of 5 reads without error and only is_valid_pet_size
// refuses it, so code that needs a size in range has to call that itself.
TEST(PetSettings, ReadingChecksNeitherSizeRangeNorKeyForm) {
  auto settings = pet_settings_from_json(settings_json(R"({"size":5,"selectedId":"Not-A-Key"})"));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->size, 5);
  EXPECT_EQ(settings->selected_id, "Not-A-Key");
  EXPECT_FALSE(is_valid_pet_size(settings->size));
}

// Both ends are inclusive, with 0.999 and 2.001 just outside them. NaN and infinity are given as
// doubles, since JSON has no form for either.
TEST(PetSettings, SizeRange) {
  struct Case {
    double size;
    bool valid;
  };
  const std::vector<Case> cases = {
      {1.0, true},
      {1.5, true},
      {2.0, true},
      {0.999, false},
      {2.001, false},
      {0, false},
      {-1.5, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {std::numeric_limits<double>::infinity(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_pet_size(c.size), c.valid) << c.size;
  // The text spells out the limits as words of its own, so changing kMinPetSize or kMaxPetSize
  // means changing it too.
  EXPECT_EQ(kPetSizeText, "Pet size must be between 1× and 2×.");
}

// Compares exact text for a record with a position, one with fractional numbers and one with extra
// members.
TEST(PetSettings, WritesMembersInRecordOrder) {
  struct Case {
    PetSettings settings;
    std::string json;
  };
  PetSettings shown{true, std::string(kKey), 1.0, PetPosition{1544, 464, 360, 560, Side::Right, Vertical::Bottom}, {}};
  PetSettings scaled{false, "", 1.5, PetPosition{-20, 0, 400.5, 664, Side::Left, Vertical::Top}, {}};
  PetSettings kept = default_pet_settings();
  // Filled in directly so that extra holds a name the record also has. The record's own "enabled"
  // is false and is emitted first, so the true kept here is dropped, while "theme" and "nested"
  // follow in their order.
  kept.extra = bj::object{{"theme", "dark"}, {"enabled", true}, {"nested", bj::array{1, nullptr}}};
  const std::vector<Case> cases = {
      {shown, R"({"enabled":true,"selectedId":"ba82ded0-1ad4-45f7-a9e9-c153aced0400","size":1,)"
              R"("position":{"x":1544,"y":464,"width":360,"height":560,"side":"right","vertical":"bottom"}})"},
      {scaled, R"({"enabled":false,"selectedId":"","size":1.5,)"
               R"("position":{"x":-20,"y":0,"width":400.5,"height":664,"side":"left","vertical":"top"}})"},
      // A kept member named like one of the record's own never replaces it.
      {kept, R"({"enabled":false,"selectedId":"","size":1,"position":null,"theme":"dark","nested":[1,null]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.settings), c.json);
}

// Covers two properties: text already in the written layout comes back unchanged, and text in
// another layout is brought into it.
TEST(PetSettings, StoredTextRoundTrips) {
  // Each text is read and written again unchanged: further members after
  // the record's own, in the order they were stored.
  const std::vector<std::string> texts = {
      R"({"enabled":false,"selectedId":"","size":1,"position":null})",
      R"({"enabled":true,"selectedId":"ba82ded0-1ad4-45f7-a9e9-c153aced0400","size":2,)"
      R"("position":{"x":1544,"y":464,"width":360,"height":560,"side":"right","vertical":"bottom"}})",
      R"({"enabled":true,"selectedId":"","size":1.25,"position":null,"zoom":{"a":[1,2]},"beta":false})",
  };
  // The first comparison works on text, the second on structs. Reading the serialized object again
  // directly, without going through text, shows that nothing the struct holds is lost in its JSON
  // form.
  for (const auto& text : texts) {
    auto settings = pet_settings_from_json(settings_json(text));
    ASSERT_TRUE(settings.has_value()) << text;
    EXPECT_EQ(written(*settings), text);
    auto again = pet_settings_from_json(serialize_pet_assistant_settings(*settings));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *settings);
  }

  // Members out of order, a position without placement and a further key
  // come back in the written layout.
  auto reordered = pet_settings_from_json(settings_json(
      R"({"theme":"dark","position":{"height":560,"width":360,"y":464,"x":1544},"size":1.0,"enabled":true})"));
  // Four things change on the way: the members take the record's order, size 1.0 becomes 1, the
  // absent "selectedId" appears as an empty string, and the position gains the default side and
  // vertical. "theme" moves from first to last because extra members are written after the
  // record's own.
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(
      written(*reordered),
      R"({"enabled":true,"selectedId":"","size":1,)"
      R"("position":{"x":1544,"y":464,"width":360,"height":560,"side":"right","vertical":"bottom"},"theme":"dark"})");
}

}  // namespace
}  // namespace brackmoor::pets
