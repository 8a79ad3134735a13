#include "common/json/json.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <limits>

namespace brackmoor::common::json {
namespace {

struct IdCase {
  const char* text;
  std::optional<std::uint64_t> id;
};

TEST(AsU64Id, TakesOnlyNonNegativeIntegersWrittenWithoutFractionOrExponent) {
  const IdCase cases[] = {
      {"0", 0},
      {"42", 42},
      {"9223372036854775807", 9223372036854775807ULL},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {R"("5")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const IdCase& c : cases) {
    const bj::value value = *parse(c.text);
    EXPECT_EQ(as_u64_id(&value), c.id) << c.text;
  }
  EXPECT_EQ(as_u64_id(nullptr), std::nullopt);
}

TEST(StringMember, GivesTheMemberOnlyWhenItIsAString) {
  const bj::object object = parse(R"({"name":"Ada","count":1,"none":null})")->as_object();
  EXPECT_EQ(string_member(object, "name"), "Ada");
  EXPECT_EQ(string_member(object, "count"), std::nullopt);
  EXPECT_EQ(string_member(object, "none"), std::nullopt);
  EXPECT_EQ(string_member(object, "missing"), std::nullopt);
}

// The system's rule for removing a member is Boost.JSON's own: the last
// member moves into the gap. Pinned here so an upgrade that changes it shows.
TEST(ObjectErase, MovesTheLastMemberIntoTheGap) {
  bj::object object = parse(R"({"a":1,"b":2,"c":3,"d":4})")->as_object();
  EXPECT_EQ(object.erase("b"), 1u);
  EXPECT_EQ(to_string(object), R"({"a":1,"d":4,"c":3})");
  object.erase(object.begin());
  EXPECT_EQ(to_string(object), R"({"c":3,"d":4})");
  // Look-ups still find the moved member.
  ASSERT_NE(object.if_contains("c"), nullptr);
  EXPECT_EQ(object.at("c"), 3);
}

}  // namespace
}  // namespace brackmoor::common::json
