// The start-up registration of the units' tool families: every family
// under its own names, in the order of the unit list, and a refused
// registration ending the start.
#include "app-core/core/unit.h"
#include "engine/tool_registry.h"

#include "engine/tests/support/fake_tool_family.h"

#include <boost/json/array.hpp>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

namespace brackmoor::engine {
namespace {

using testing::definition_names;
using testing::FakeToolFamily;

/// A family row of the given names, served by `provider`.
core::ToolFamilyRow family(std::initializer_list<std::string_view> names,
                           std::shared_ptr<core::ToolProvider> provider) {
  core::ToolFamilyRow row;
  for (std::string_view name : names) row.tools.push_back(core::ToolTraits{.name = std::string(name)});
  row.provider = std::move(provider);
  return row;
}

/// A family row of the given names, served by a fake offering them.
core::ToolFamilyRow offered(std::initializer_list<std::string_view> names) {
  return family(names, FakeToolFamily::named(names));
}

/// Every family the engine will register, with the host's rows between the
/// secret actions and the browsers.
std::vector<core::ToolFamilyRow> every_family(std::vector<core::ToolFamilyRow> host_families = {}) {
  std::vector<core::ToolFamilyRow> families;
  families.push_back(offered({"project_history"}));
  families.push_back(offered({"list_files", "read_file", "search_files", "write_file", "edit_file"}));
  families.push_back(offered({"run_command", "command_status", "command_stop"}));
  families.push_back(offered(
      {"project_work_list", "project_work_get", "project_work_report", "project_work_create_report",
       "project_work_update", "project_work_close_report", "project_work_reopen_report", "project_work_delete_report",
       "project_work_delete_item", "project_work_run_check", "project_work_check_status"}));
  families.push_back(offered({"mcp_search", "mcp_call", "mcp_resource"}));
  families.push_back(offered({"secret_list"}));
  families.push_back(offered({"git_project"}));
  families.push_back(offered({"secret_action"}));
  for (core::ToolFamilyRow& host_family : host_families) families.push_back(std::move(host_family));
  families.push_back(offered({"browser_navigate", "browser_snapshot", "browser_action"}));
  families.push_back(offered({"browse_page", "browser_inspect"}));
  return families;
}

TEST(NativeToolFamilies, RegistersEveryFamilyUnderItsOwnNames) {
  std::vector<core::ToolFamilyRow> host_families;
  host_families.push_back(offered({"host_tool"}));
  auto registry = build_tool_registry(every_family(std::move(host_families)));
  ASSERT_TRUE(registry) << registry.error().text();
  // Families by their smallest name, each in its own order.
  EXPECT_EQ(definition_names((*registry)->definitions(core::ToolScope{})),
            "browse_page browser_inspect "
            "browser_navigate browser_snapshot browser_action "
            "run_command command_status command_stop "
            "list_files read_file search_files write_file edit_file "
            "git_project host_tool mcp_search mcp_call mcp_resource project_history "
            "project_work_list project_work_get project_work_report project_work_create_report project_work_update "
            "project_work_close_report project_work_reopen_report project_work_delete_report project_work_delete_item "
            "project_work_run_check project_work_check_status "
            "secret_action secret_list");
}

TEST(NativeToolFamilies, NoFamiliesGiveAnEmptyRegistry) {
  auto registry = build_tool_registry({});
  ASSERT_TRUE(registry);
  EXPECT_TRUE((*registry)->definitions(core::ToolScope{}).empty());
}

TEST(NativeToolFamilies, RefusedRegistrationEndsTheStart) {
  // A host family that reuses a browser name goes in first, so the shared
  // browser's own registration is the one refused.
  std::vector<core::ToolFamilyRow> reusing;
  reusing.push_back(family({"host_tool", "browser_action"}, FakeToolFamily::named({"browser_action"})));
  const std::vector<core::ToolFamilyRow> reused = every_family(std::move(reusing));
  const std::vector<core::ToolFamilyRow> without_provider{family({"host_tool"}, nullptr)};
  const std::vector<core::ToolFamilyRow> twice{offered({"host_tool"}), offered({"host_tool"})};
  for (const std::vector<core::ToolFamilyRow>* families : {&reused, &without_provider, &twice}) {
    auto registry = build_tool_registry(*families);
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error(), common::CoreError::invalid("A native tool name is already registered or invalid."));
  }
}

}  // namespace
}  // namespace brackmoor::engine
