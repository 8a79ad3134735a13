// The file tools' registration: the traits the core's tables take from it,
// and that they name exactly the tools its family defines.
#include "engine/file_tools/file_tools_unit.h"

#include "app-core/core/unit_tables.h"
#include "app-core/core/tool_provider.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"

#include <boost/json/array.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brackmoor::engine::file_tools_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace file_tools_unit_test {

class FileToolsUnitTest : public common::async::testing::AsyncTest {
 protected:
  common::os::testing::TempDir data;
  // Needs `data` to be built first, so it is declared after it. Each test gets a fresh unit.
  core::Unit unit = make_file_tools_unit(data.path(), runtime.blocking_pool());
};

TEST_F(FileToolsUnitTest, TheTablesTakeEachToolsTraits) {
  struct Case {
    const char* name;
    bool read_only;
    bool needs_approval;
  };
  // The two flags are opposites in every row: the writing tools need approval and the others are
  // read-only.
  const Case cases[] = {{"list_files", true, false},
                        {"read_file", true, false},
                        {"search_files", true, false},
                        {"write_file", false, true},
                        {"edit_file", false, true}};
  auto tables = core::build_unit_tables({}, {unit});
  ASSERT_TRUE(tables) << tables.error().text();
  ASSERT_EQ((*tables)->tool_families().size(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::ToolTraits* traits = (*tables)->find_tool(c.name);
    ASSERT_NE(traits, nullptr);
    EXPECT_EQ(traits->read_only, c.read_only);
    EXPECT_EQ(traits->needs_approval, c.needs_approval);
    EXPECT_EQ(traits->offer, core::ToolOffer::Always);
  }
  // A near miss of read_file, to show that the lookup wants the exact name.
  EXPECT_EQ((*tables)->find_tool("read_files"), nullptr);
}

// Keeps two separate lists in step: the traits come from files::kFileTools, the definitions from
// the JSON text in the provider's source. A tool added to only one of them fails here.
TEST_F(FileToolsUnitTest, TheTraitsNameExactlyTheToolsTheFamilyDefines) {
  ASSERT_EQ(unit.tool_families.size(), 1u);
  const core::ToolFamilyRow& family = unit.tool_families[0];
  ASSERT_NE(family.provider, nullptr);
  std::set<std::string> registered;
  for (const core::ToolTraits& tool : family.tools) registered.insert(tool.name);
  std::set<std::string> defined;
  // The array is returned by value, and the range-for keeps that temporary alive for the whole
  // loop.
  for (const boost::json::value& definition : family.provider->definitions(core::ToolScope{})) {
    defined.insert(std::string(definition.as_object().at("name").as_string()));
  }
  // A set drops duplicates, so the comparison below would miss a tool registered twice; five rows
  // with one name repeated would leave a set of four.
  EXPECT_EQ(registered.size(), family.tools.size());
  EXPECT_EQ(registered, defined);
  EXPECT_TRUE(unit.commands.empty());
  EXPECT_TRUE(unit.host_methods.empty());
}

}  // namespace file_tools_unit_test
}  // namespace brackmoor::engine::file_tools_unit
