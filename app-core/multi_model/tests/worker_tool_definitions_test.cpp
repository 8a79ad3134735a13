#include "app-core/multi_model/worker_tool_definitions.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "common/testing/source_file.h"

#include <boost/json/array.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brackmoor::core {
namespace {

TEST(WorkerToolDefinitions, MatchTheKnownDefinitionsMemberForMember) {
  const auto path = common::testing::source_file(__FILE__).parent_path() / "data" / "worker_tool_definitions.json";
  std::ifstream file(path);
  ASSERT_TRUE(file) << path;
  std::stringstream text;
  text << file.rdbuf();
  // Compared as written text: the order of members is part of what the
  // models are offered.
  EXPECT_EQ(common::json::to_pretty_string(bj::value(worker_tool_definitions())),
            common::json::to_pretty_string(common::testing::parse(text.str())));
}

}  // namespace
}  // namespace brackmoor::core
