/*
 * Pins the results and the exact error texts of the JSON record readers. Short JSON texts are
 * parsed, a reader is called on the outcome, and its answer is compared with literals, so a
 * reworded message fails here. One fixture holds a record with a member of each JSON kind; the
 * other parses with repeats reported and returns a path that walks down the document and tells
 * which known keys repeat inside one object. Refusals are read through error().message, successes
 * directly or through read_ok.
 */
#include "common/json/record_reader.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <array>
#include <limits>
#include <vector>

namespace brackmoor::common::json {
namespace {

// The read value, failing the test when the reader refused.
template <class T>
T read_ok(const RecordResult<T>& result) {
  // ADD_FAILURE does not end the test, so a default value is returned and the caller's comparison
  // still runs. Dereferencing a refused result would read a value that is not there.
  if (!result) {
    ADD_FAILURE() << result.error().message;
    return T{};
  }
  return *result;
}

struct DescribeCase {
  const char* text;
  const char* found;
};

TEST(InvalidType, DescribesTheFoundValue) {
  const DescribeCase cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-12", "integer `-12`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"70", "integer `70`"},
      {"70.0", "floating point `70.0`"},
      {"1e16", "floating point `1e16`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {R"("text")", R"(string "text")"},
      {R"("say \"hi\"\\\n\u0001 caf\u00e9")", "string \"say \\\"hi\\\"\\\\\\n\\u0001 caf\xc3\xa9\""},
      {"[1,2]", "sequence"},
      {R"({"a":1})", "map"},
  };
  for (const DescribeCase& c : cases) {
    // The result is dereferenced unchecked, so a row's text must be valid JSON.
    const bj::value value = *parse(c.text);
    EXPECT_EQ(describe_unexpected(value), c.found) << c.text;
    EXPECT_EQ(invalid_type(value, "a string").message,
              std::string("invalid type: ") + c.found + ", expected a string");
  }
}

TEST(RecordErrors, NameTheField) {
  EXPECT_EQ(missing_field("title").message, "missing field `title`");
  EXPECT_EQ(duplicate_field("id").message, "duplicate field `id`");
  // -1 is an integer but lies outside u64, so the message speaks of an invalid value, not an
  // invalid type.
  EXPECT_EQ(invalid_value(bj::value(-1), "u64").message, "invalid value: integer `-1`, expected u64");
}

// The tests use `m` for the missing case, so no member of that name may be added. `max` is 2^64-1,
// the largest u64, and `big` is 2^63, one above the largest i64.
class TypedReaders : public ::testing::Test {
 protected:
  bj::object record = parse(R"({"s":"x","b":true,"neg":-1,"five":5,"max":18446744073709551615,)"
                            R"("big":9223372036854775808,"d":1.5,"whole":2.0,"z":null,"a":[],"o":{}})")
                          ->as_object();
};

TEST_F(TypedReaders, Strings) {
  EXPECT_EQ(required_string(record, "s"), "x");
  EXPECT_EQ(required_string(record, "m").error().message, "missing field `m`");
  EXPECT_EQ(required_string(record, "b").error().message,
            "invalid type: boolean `true`, expected a string");
  // Null counts as present but of the wrong type for a required reader, while the optional reader
  // treats it like a missing member.
  EXPECT_EQ(required_string(record, "z").error().message, "invalid type: null, expected a string");
  EXPECT_EQ(read_ok(optional_string(record, "s")), std::optional<std::string>("x"));
  EXPECT_EQ(read_ok(optional_string(record, "m")), std::optional<std::string>());
  EXPECT_EQ(read_ok(optional_string(record, "z")), std::optional<std::string>());
  EXPECT_EQ(optional_string(record, "a").error().message, "invalid type: sequence, expected a string");
}

TEST_F(TypedReaders, Booleans) {
  EXPECT_EQ(required_bool(record, "b"), true);
  EXPECT_EQ(required_bool(record, "five").error().message,
            "invalid type: integer `5`, expected a boolean");
  EXPECT_EQ(required_bool(record, "m").error().message, "missing field `m`");
  EXPECT_EQ(read_ok(optional_bool(record, "z")), std::optional<bool>());
  EXPECT_EQ(optional_bool(record, "s").error().message,
            "invalid type: string \"x\", expected a boolean");
}

TEST_F(TypedReaders, UnsignedIntegers) {
  EXPECT_EQ(required_u64(record, "five"), 5u);
  EXPECT_EQ(required_u64(record, "max"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(required_u64(record, "neg").error().message, "invalid value: integer `-1`, expected u64");
  // A floating number is refused by its kind even when it is whole: 2.0 is not read as 2.
  EXPECT_EQ(required_u64(record, "whole").error().message,
            "invalid type: floating point `2.0`, expected u64");
  EXPECT_EQ(required_u64(record, "s").error().message, "invalid type: string \"x\", expected u64");
  EXPECT_EQ(read_ok(optional_u64(record, "m")), std::optional<std::uint64_t>());
  EXPECT_EQ(read_ok(optional_u64(record, "z")), std::optional<std::uint64_t>());
  EXPECT_EQ(read_ok(optional_u64(record, "five")), std::optional<std::uint64_t>(5));
  EXPECT_EQ(optional_u64(record, "d").error().message,
            "invalid type: floating point `1.5`, expected u64");
}

TEST_F(TypedReaders, SignedIntegers) {
  EXPECT_EQ(required_i64(record, "neg"), -1);
  EXPECT_EQ(required_i64(record, "big").error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(required_i64(record, "d").error().message,
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(required_i64(record, "o").error().message, "invalid type: map, expected i64");
  // An unsigned value that fits is taken.
  bj::object built;
  // Assigning a std::uint64_t fixes the stored kind as unsigned, whatever kind a parser picks for
  // so small a number.
  built["n"] = std::uint64_t{7};
  EXPECT_EQ(required_i64(built, "n"), 7);
  EXPECT_EQ(read_ok(optional_i64(record, "z")), std::optional<std::int64_t>());
  EXPECT_EQ(read_ok(optional_i64(record, "five")), std::optional<std::int64_t>(5));
}

TEST_F(TypedReaders, FloatsAcceptEveryNumber) {
  EXPECT_EQ(required_f64(record, "d"), 1.5);
  EXPECT_EQ(required_f64(record, "neg"), -1.0);
  // 2^64-1 has no exact double and rounds up to 2^64, so the expected literal ends in 616, not
  // 615.
  EXPECT_EQ(required_f64(record, "max"), 18446744073709551616.0);
  EXPECT_EQ(required_f64(record, "s").error().message, "invalid type: string \"x\", expected f64");
  EXPECT_EQ(required_f64(record, "m").error().message, "missing field `m`");
  EXPECT_EQ(read_ok(optional_f64(record, "z")), std::optional<double>());
  EXPECT_EQ(read_ok(optional_f64(record, "five")), std::optional<double>(5.0));
}

TEST(AsRecord, TakesOnlyObjects) {
  const bj::value object = *parse(R"({"id":1})");
  ASSERT_TRUE(as_record(object, "struct Chat").has_value());
  // Comparing addresses proves that the result points into the value itself and is no copy, so the
  // value must outlive it.
  EXPECT_EQ(*as_record(object, "struct Chat"), &object.get_object());
  EXPECT_EQ(as_record(*parse("[1]"), "struct Chat").error().message,
            "invalid type: sequence, expected struct Chat");
  EXPECT_EQ(as_record(*parse(R"("x")"), "struct Chat").error().message,
            "invalid type: string \"x\", expected struct Chat");
}

TEST(ExtraMembers, KeepsUnknownMembersInTheirOrder) {
  const bj::object object =
      parse(R"({"z":1,"id":2,"m":{"n":[3]},"name":"x","a":null})")->as_object();
  // Only top-level names are left out; the nested object under `m` is kept whole.
  EXPECT_EQ(to_string(extra_members(object, {"id", "name"})), R"({"z":1,"m":{"n":[3]},"a":null})");
  EXPECT_TRUE(extra_members(object, {"z", "id", "m", "name", "a"}).empty());
}

class RecordPaths : public ::testing::Test {
 protected:
  // Parses `text` reporting repeats and returns the document's root path.
  RecordPath root(std::string_view text) {
    // The vector is shared by the calls of one test, so repeats of an earlier text must not linger
    // in it.
    found_.clear();
    // In Report mode the parse succeeds despite repeated keys and lists them in found_, which the
    // path is then built from.
    EXPECT_TRUE(parse(text, {.duplicates = DuplicateKeys::Report, .found_duplicates = &found_}).has_value());
    return RecordPath(found_);
  }

 private:
  std::vector<DuplicateKey> found_;
};

TEST_F(RecordPaths, FindRepeatsOfKnownKeysInTheObjectAtThePath) {
  const RecordPath doc = root(
      R"({"chats":[{"id":"c","id":"d","title":"t","messages":[{"role":"a","x":1,"role":"b","x":2}]},)"
      R"({"id":"e"}],"settings":{"git":1,"git":2},"name":"n","name":"m"})");
  const RecordPath chat = doc.member("chats").element(0);
  EXPECT_EQ(doc.first_duplicate({"setupComplete", "chats", "name"}), "name");
  // `title` comes first in the list but occurs once, so the answer is `id`.
  EXPECT_EQ(chat.first_duplicate({"title", "id"}), "id");
  // The record's own keys only, the first repeat in the text.
  const std::array<std::string_view, 3> message_keys = {"id", "x", "role"};
  // The text runs role, x, role, x. The second role comes before the second x, so role wins
  // although x stands earlier in the list.
  EXPECT_EQ(chat.member("messages").element(0).first_duplicate(message_keys), "role");
  EXPECT_EQ(chat.member("messages").element(0).first_duplicate({"id", "x"}), "x");
  EXPECT_EQ(chat.member("messages").element(0).first_duplicate({"id", "content"}), std::nullopt);
  EXPECT_EQ(doc.member("settings").first_duplicate({"git"}), "git");
  // Repeats deeper down are not the enclosing object's.
  EXPECT_EQ(doc.member("chats").element(0).member("messages").first_duplicate({"role"}), std::nullopt);
  EXPECT_FALSE(doc.member("chats").element(1).has_duplicates());
  // A path may name a member the document does not have; it simply has no repeats.
  EXPECT_FALSE(doc.member("projects").has_duplicates());
}

TEST_F(RecordPaths, MatchWholeSegmentsOnly) {
  const RecordPath doc = root(
      R"({"ab":{"k":1,"k":2},"list":[0,1,2,3,4,5,6,7,8,9,10,{"k":1,"k":2}],"~1":{"k":1,"k":2},"":{"e":1,"e":2}})");
  // `a` is a mere prefix of `ab`, as index 1 is of 11 below, so comparing paths as plain text
  // prefixes would report repeats here.
  EXPECT_FALSE(doc.member("a").has_duplicates());
  EXPECT_EQ(doc.member("ab").first_duplicate({"k"}), "k");
  EXPECT_FALSE(doc.member("list").element(1).has_duplicates());
  EXPECT_EQ(doc.member("list").element(11).first_duplicate({"k"}), "k");
  EXPECT_EQ(doc.member("~1").first_duplicate({"k"}), "k");
  // JSON Pointer writes `/` as `~1` and `~` as `~0`. A member really named `~1` must therefore not
  // be taken for one named `/`.
  EXPECT_FALSE(doc.member("/").has_duplicates());
  EXPECT_FALSE(doc.member("~").has_duplicates());
  EXPECT_EQ(doc.member("").first_duplicate({"e"}), "e");
}

TEST_F(RecordPaths, DefaultAndCleanDocumentsKnowNoRepeats) {
  const RecordPath none;
  EXPECT_FALSE(none.has_duplicates());
  EXPECT_FALSE(none.member("a").element(3).has_duplicates());
  EXPECT_EQ(none.first_duplicate({"a"}), std::nullopt);
  // The same name at two levels is no repeat, since the two keys belong to different objects.
  const RecordPath clean = root(R"({"a":{"a":1}})");
  EXPECT_FALSE(clean.has_duplicates());
  EXPECT_EQ(clean.first_duplicate({"a"}), std::nullopt);
}

}  // namespace
}  // namespace brackmoor::common::json
