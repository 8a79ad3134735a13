// The checks in front of the pet service's queue: which keys pass and in
// what order, the hit boxes rebuilt, the texts of each refusal, which fault
// is reported when there are two, and the size limits at their edges.
#include "pets/routes/pet_control_values.h"

#include "common/json/json.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::pets {
namespace {

namespace bj = boost::json;
namespace cj = common::json;

// Runs tables of arguments through sanitize_pet_control, which copies the known keys into a new
// object or refuses the whole request. Accepted rows are compared by value, key order and number
// kind, refused rows by the complete error. The helpers build inputs of exact byte sizes, since
// the limits are 4,096 bytes for one text and 32,000 for the request as JSON. json() marks the
// test as failed on bad text and hands back null, so the remaining rows can still run.
bj::value json(std::string_view text) {
  auto value = cj::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : bj::value();
}

std::string text_of(std::size_t bytes, char fill = 'a') { return std::string(bytes, fill); }

// `count` times "é", two bytes each.
std::string two_byte_text(std::size_t count) {
  // Relies on the source being compiled as UTF-8, where this letter takes two bytes.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "é";
  return text;
}

// The eight keys before "rects".
constexpr std::array<std::string_view, 8> kTextKeys = {"enabled", "selectedId", "size",   "path",
                                                       "folder",  "key",        "chatId", "active"};

// Arguments whose forwarded object is exactly `bytes` long as JSON text,
// made of plain texts under the eight keys before "rects".
bj::object args_of_json_size(std::size_t bytes) {
  // Seven full texts and an empty eighth make 28,767 bytes: 7 × 4,096 for the texts and 95 for
  // keys, quotes, colons, commas and braces. The eighth text then fills the rest at one byte per
  // letter, 3,233 of them for a size of 32,000.
  bj::object args;
  for (std::size_t i = 0; i + 1 < kTextKeys.size(); ++i) args[kTextKeys[i]] = text_of(kPetControlTextLimit);
  args[kTextKeys.back()] = "";
  const std::size_t base = bj::serialize(args).size();
  // The size asked for must lie between 28,767 and 32,863 bytes. Below that the unsigned
  // subtraction would wrap round; above it the last text would break its own limit, and a case
  // would be refused for another reason than the one it is about.
  EXPECT_LE(base, bytes);
  EXPECT_LE(bytes - base, kPetControlTextLimit);
  args[kTextKeys.back()] = text_of(bytes - base);
  EXPECT_EQ(bj::serialize(args).size(), bytes);
  return args;
}

TEST(PetControlValues, ForwardsKnownKeysInTheirOrder) {
  // Expected objects are compared as values: 10.0 reads as a double, 10 as
  // an integer, and the two are not equal, so the kinds are checked too.
  struct Case {
    std::string args;
    std::string expected;
  };
  // Arguments that are no object count as having no keys: the result is an empty object, not an
  // error. Key names are matched with their case, so `Size` is dropped. A text under `size` or a
  // number under `chatId` passes, because judging those is left to the controller. Hit box members
  // may come close to 100,000 in either direction, as 99999.5 and -99999.5 do.
  const std::vector<Case> cases = {
      {R"({})", R"({})"},
      {R"(5)", R"({})"},
      {R"(null)", R"({})"},
      {R"("size")", R"({})"},
      {R"([{"size":1}])", R"({})"},
      {R"({"size":1.5,"position":"left"})", R"({"size":1.5})"},
      {R"({"key":"a","enabled":true})", R"({"enabled":true,"key":"a"})"},
      {R"({"rects":[],"active":true,"chatId":"c","key":"k","folder":"/f","path":"/p","size":2,"selectedId":"s",)"
       R"("enabled":false})",
       R"({"enabled":false,"selectedId":"s","size":2,"path":"/p","folder":"/f","key":"k","chatId":"c",)"
       R"("active":true,"rects":[]})"},
      // Unknown keys go, whatever they hold.
      {R"({"settings":{"enabled":true},"list":[1,2],"Size":1.5})", R"({})"},
      // Every kind the controller may still refuse passes unchanged.
      {R"({"size":"1.5","selectedId":null,"chatId":-3,"active":18446744073709551615,"path":"","key":"é"})",
       R"({"selectedId":null,"size":"1.5","path":"","key":"é","chatId":-3,"active":18446744073709551615})"},
      // A hit box keeps only its four members, as doubles, whatever number kind came in.
      {R"({"rects":[{"id":3,"height":20,"width":20,"y":-5,"x":10}]})",
       R"({"rects":[{"x":10.0,"y":-5.0,"width":20.0,"height":20.0}]})"},
      {R"({"rects":[{"x":99999.5,"y":-99999.5,"width":99999,"height":0},)"
       R"({"x":1,"y":2,"width":3,"height":4},{"x":0.25,"y":0,"width":1e3,"height":-0.0},)"
       R"({"x":0,"y":0,"width":0,"height":0}]})",
       R"({"rects":[{"x":99999.5,"y":-99999.5,"width":99999.0,"height":0.0},)"
       R"({"x":1.0,"y":2.0,"width":3.0,"height":4.0},{"x":0.25,"y":0.0,"width":1000.0,"height":-0.0},)"
       R"({"x":0.0,"y":0.0,"width":0.0,"height":0.0}]})"},
  };
  for (const auto& c : cases) {
    auto sanitized = sanitize_pet_control(json(c.args));
    ASSERT_TRUE(sanitized.has_value()) << c.args << ": " << sanitized.error().text();
    const bj::value expected_value = json(c.expected);
    EXPECT_EQ(bj::value(*sanitized), expected_value) << c.args << " gave " << bj::serialize(*sanitized);
    // Key order is part of the result; value equality does not see it.
    const auto& expected = expected_value.as_object();
    // The sizes must match before the loop, which steps through both objects by the same index.
    ASSERT_EQ(sanitized->size(), expected.size()) << c.args;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((sanitized->begin() + i)->key(), (expected.begin() + i)->key()) << c.args;
    }
    if (const auto* rects = sanitized->if_contains("rects")) {
      for (const auto& box : rects->as_array()) {
        // Looks at the number kind directly, so the rule that members are doubles does not rest on
        // how a row's expected text is written.
        for (const auto& member : box.as_object()) EXPECT_TRUE(member.value().is_double()) << c.args;
      }
    }
  }
}

TEST(PetControlValues, RefusesValuesOfTheWrongKindOrSize) {
  struct Case {
    std::string label;
    bj::value args;
    std::string_view error;
  };
  const std::string box = R"({"x":1,"y":2,"width":3,"height":4})";
  // An object under `rects`, a list or object under another key, and more than four boxes get the
  // general text; a scalar under `rects` gets the plural hit box text, and one bad box the
  // singular. Length is tested before kind, so an overlong text under `rects` is reported as too
  // long. NaN and infinity are put in as values, since JSON text has no way to write them.
  const std::vector<Case> cases = {
      {"object value", json(R"({"size":{"value":1.5}})"), kInvalidPetControlValueText},
      {"empty object value", json(R"({"active":{}})"), kInvalidPetControlValueText},
      {"array outside rects", json(R"({"path":["/a"]})"), kInvalidPetControlValueText},
      {"empty array outside rects", json(R"({"key":[]})"), kInvalidPetControlValueText},
      {"rects object", json(R"({"rects":{"x":1}})"), kInvalidPetControlValueText},
      {"five hit boxes", json("{\"rects\":[" + box + "," + box + "," + box + "," + box + "," + box + "]}"),
       kInvalidPetControlValueText},
      {"rects null", json(R"({"rects":null})"), kInvalidPetHitboxesText},
      {"rects bool", json(R"({"rects":true})"), kInvalidPetHitboxesText},
      {"rects number", json(R"({"rects":4})"), kInvalidPetHitboxesText},
      {"rects text", json(R"({"rects":"[]"})"), kInvalidPetHitboxesText},
      {"hit box not an object", json(R"({"rects":[[1,2,3,4]]})"), kInvalidPetHitboxText},
      {"hit box null", json(R"({"rects":[null]})"), kInvalidPetHitboxText},
      {"member missing", json(R"({"rects":[{"x":1,"y":2,"width":3}]})"), kInvalidPetHitboxText},
      {"member null", json(R"({"rects":[{"x":1,"y":2,"width":3,"height":null}]})"), kInvalidPetHitboxText},
      {"member a text", json(R"({"rects":[{"x":"10","y":2,"width":3,"height":4}]})"), kInvalidPetHitboxText},
      {"member at the limit", json(R"({"rects":[{"x":100000,"y":2,"width":3,"height":4}]})"), kInvalidPetHitboxText},
      {"member at minus the limit", json(R"({"rects":[{"x":1,"y":-100000,"width":3,"height":4}]})"),
       kInvalidPetHitboxText},
      {"member past the limit as a double", json(R"({"rects":[{"x":1,"y":2,"width":1e300,"height":4}]})"),
       kInvalidPetHitboxText},
      {"member past the limit unsigned", json(R"({"rects":[{"x":1,"y":2,"width":3,"height":18446744073709551615}]})"),
       kInvalidPetHitboxText},
      {"member not finite",
       bj::object{
           {"rects", bj::array{bj::object{
                         {"x", 1}, {"y", 2}, {"width", 3}, {"height", std::numeric_limits<double>::quiet_NaN()}}}}},
       kInvalidPetHitboxText},
      {"member infinite",
       bj::object{
           {"rects", bj::array{bj::object{
                         {"x", std::numeric_limits<double>::infinity()}, {"y", 2}, {"width", 3}, {"height", 4}}}}},
       kInvalidPetHitboxText},
      {"second hit box faulty", json("{\"rects\":[" + box + R"(,{"x":1,"y":2,"width":3}]})"), kInvalidPetHitboxText},
      {"text of 4,097 bytes", bj::object{{"path", text_of(4'097)}}, kPetValueTooLongText},
      {"text of 4,097 bytes under rects", bj::object{{"rects", text_of(4'097)}}, kPetValueTooLongText},
      // The limit counts bytes: 2,049 two-byte characters are 4,098 bytes.
      {"text of 2,049 two-byte characters", bj::object{{"key", two_byte_text(2'049)}}, kPetValueTooLongText},
      // The earlier key in the fixed order decides, whatever the order in the arguments.
      {"first of two faults", bj::object{{"key", text_of(5'000)}, {"selectedId", bj::object{{"id", "x"}}}},
       kInvalidPetControlValueText},
      {"first of two faults, reversed",
       bj::object{{"rects", nullptr}, {"enabled", text_of(4'097)}, {"chatId", bj::array{}}}, kPetValueTooLongText},
      {"fault before rects", bj::object{{"active", bj::array{1}}, {"rects", nullptr}}, kInvalidPetControlValueText},
  };
  for (const auto& c : cases) {
    auto sanitized = sanitize_pet_control(c.args);
    // The streamed text is built just when the assertion fails, that is, when there is a value to
    // read.
    ASSERT_FALSE(sanitized.has_value()) << c.label << " gave " << bj::serialize(*sanitized);
    EXPECT_EQ(sanitized.error(), common::CoreError::invalid(std::string(c.error))) << c.label;
  }
}

TEST(PetControlValues, LimitsAtTheirEdges) {
  struct Case {
    std::string label;
    bj::value args;
    std::optional<std::string_view> error;  // none: accepted
  };
  const bj::object box{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}};
  // Nearly full texts, then a hit box whose dropped member would overflow the request.
  bj::object dropped_member = args_of_json_size(29'000);
  // The 4,000-byte note would bring the arguments past 33,000 bytes. The request is measured after
  // unknown members are gone, which leaves 29,000 bytes and some dozens more for the box.
  dropped_member["rects"] =
      bj::array{bj::object{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}, {"note", text_of(4'000)}}};
  // Escapes count as written: 4,096 quotes are written as 8,192 bytes.
  bj::object escaped;
  // Each text has 4,096 bytes and passes its own limit, and together they hold 16,384. Written out
  // they are 4 × 8,192 = 32,768 bytes, past 32,000, so the request limit applies to the escaped
  // JSON.
  for (std::size_t i = 0; i < 4; ++i) escaped[kTextKeys[i]] = text_of(kPetControlTextLimit, '"');
  // Both 2,048 two-byte letters, which are 4,096 bytes, and 32,000 bytes of JSON sit exactly on a
  // limit and pass; one byte more of JSON does not. Under `rects` a text of 4,096 bytes clears the
  // length check and is then refused for not being a list.
  const std::vector<Case> cases = {
      {"text of 4,096 bytes", bj::object{{"folder", text_of(4'096)}}, std::nullopt},
      {"text of 4,096 bytes in two-byte characters", bj::object{{"key", two_byte_text(2'048)}}, std::nullopt},
      {"text of 4,096 bytes under rects", bj::object{{"rects", text_of(4'096)}}, kInvalidPetHitboxesText},
      {"four hit boxes", bj::object{{"rects", bj::array{box, box, box, box}}}, std::nullopt},
      {"unsigned hit box members",
       bj::object{{"rects", bj::array{bj::object{{"x", 1u}, {"y", 2u}, {"width", 99'999u}, {"height", 4u}}}}},
       std::nullopt},
      {"32,000 bytes of JSON", args_of_json_size(32'000), std::nullopt},
      {"32,001 bytes of JSON", args_of_json_size(32'001), kPetControlTooLargeText},
      {"a dropped member does not count", dropped_member, std::nullopt},
      {"escaped texts", escaped, kPetControlTooLargeText},
  };
  for (const auto& c : cases) {
    auto sanitized = sanitize_pet_control(c.args);
    if (!c.error) {
      EXPECT_TRUE(sanitized.has_value()) << c.label << ": " << (sanitized ? "" : sanitized.error().text());
      // An accepted row ends here; below, having a value counts as a failure.
      continue;
    }
    ASSERT_FALSE(sanitized.has_value()) << c.label;
    EXPECT_EQ(sanitized.error(), common::CoreError::invalid(std::string(*c.error))) << c.label;
  }
}

TEST(PetControlValues, RefusalTexts) {
  // The tables above compare with the constants themselves, so a changed wording would go
  // unnoticed there. Spelling the texts out fixes what callers receive.
  EXPECT_EQ(kPetValueTooLongText, "Pet control value is too long.");
  EXPECT_EQ(kInvalidPetControlValueText, "Invalid pet control value.");
  EXPECT_EQ(kInvalidPetHitboxText, "Invalid pet hitbox.");
  EXPECT_EQ(kInvalidPetHitboxesText, "Invalid pet hitboxes.");
  EXPECT_EQ(kPetControlTooLargeText, "Pet control request is too large.");
}

}  // namespace
}  // namespace brackmoor::pets
