#include "app-core/context/token_estimate.h"

#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace brackmoor::core {
namespace {

// Objects held apart (a turn's transcript) are measured as the array they
// would be written as, the same as that array and its written text.
TEST(TokenEstimate, ObjectsHeldApartMeasureAsTheirArray) {
  const std::vector<std::vector<const char*>> cases = {
      {},
      {R"({})"},
      {R"({"role":"user","content":"Fix the \"lexer\"\n"})"},
      {R"({"role":"user","content":"a"})", R"({"role":"assistant","content":"\u0001é","n":[1,2.5,null]})",
       R"({"k":{"deep":true}})"},
  };
  for (const auto& texts : cases) {
    std::vector<bj::object> objects;
    bj::array array;
    for (const char* text : texts) {
      objects.push_back(boost::json::parse(text).as_object());
      array.push_back(objects.back());
    }
    const std::size_t written = common::json::to_string(bj::value(array)).size();
    EXPECT_EQ(written_bytes(objects), written) << common::json::to_string(bj::value(array));
    EXPECT_EQ(written_bytes(array), written);
    EXPECT_EQ(tokens_of_bytes(written_bytes(objects)), estimate_value_tokens(bj::value(array)));
  }
}

}  // namespace
}  // namespace brackmoor::core
