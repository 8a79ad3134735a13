// The start-up registration of the native tool families: every family under
// its own names, the host's registrations between the secret actions and the
// browsers, and a refused registration ending the start.
#include "engine/native_tool_families.h"

#include "engine/tests/support/fake_tool_family.h"

#include <boost/json/array.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace brackmoor::engine {
namespace {

using testing::definition_names;
using testing::FakeToolFamily;

NativeToolFamilies every_family() {
  NativeToolFamilies families;
  families.project_history = FakeToolFamily::named({"project_history"});
  families.files = FakeToolFamily::named({"list_files", "read_file", "search_files", "write_file", "edit_file"});
  families.commands = FakeToolFamily::named({"run_command", "command_status", "command_stop"});
  families.project_work = FakeToolFamily::named(
      {"project_work_list", "project_work_get", "project_work_report", "project_work_create_report",
       "project_work_update", "project_work_close_report", "project_work_reopen_report", "project_work_delete_report",
       "project_work_delete_item", "project_work_run_check", "project_work_check_status"});
  families.mcp = FakeToolFamily::named({"mcp_search", "mcp_call", "mcp_resource"});
  families.secret_list = FakeToolFamily::named({"secret_list"});
  families.git = FakeToolFamily::named({"git_project"});
  families.secret_actions = FakeToolFamily::named({"secret_action"});
  families.shared_browser = FakeToolFamily::named({"browser_navigate", "browser_snapshot", "browser_action"});
  families.inspector = FakeToolFamily::named({"browse_page", "browser_inspect"});
  return families;
}

TEST(NativeToolFamilies, RegistersEveryFamilyUnderItsOwnNames) {
  NativeToolFamilies families = every_family();
  families.host_families.push_back({{"host_tool"}, FakeToolFamily::named({"host_tool"})});
  auto registry = build_native_tool_registry(std::move(families));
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
  auto registry = build_native_tool_registry(NativeToolFamilies{});
  ASSERT_TRUE(registry);
  EXPECT_TRUE((*registry)->definitions(core::ToolScope{}).empty());
}

TEST(NativeToolFamilies, RefusedRegistrationEndsTheStart) {
  // A host family that reuses a browser name goes in first, so the shared
  // browser's own registration is the one refused.
  NativeToolFamilies reused = every_family();
  reused.host_families.push_back({{"host_tool", "browser_action"}, FakeToolFamily::named({"browser_action"})});
  NativeToolFamilies without_provider;
  without_provider.host_families.push_back({{"host_tool"}, nullptr});
  NativeToolFamilies twice;
  twice.host_families.push_back({{"host_tool"}, FakeToolFamily::named({"host_tool"})});
  twice.host_families.push_back({{"host_tool"}, FakeToolFamily::named({"host_tool"})});
  for (NativeToolFamilies* families : {&reused, &without_provider, &twice}) {
    auto registry = build_native_tool_registry(std::move(*families));
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error(), common::CoreError::invalid("A native tool name is already registered or invalid."));
  }
}

}  // namespace
}  // namespace brackmoor::engine
