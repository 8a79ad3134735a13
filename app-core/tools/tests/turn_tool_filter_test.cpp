// The turn filter over a turn's whole candidate list: the built-in
// catalogue, the worker tools and provider tools as the registry hands them
// on, including a provider tool that reuses a built-in name and candidates
// without a text name.
#include "app-core/core/unit.h"
#include "app-core/core/unit_tables.h"
#include "app-core/tools/builtin_tools.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::core {
namespace {

bj::value named_tool(std::string_view name, std::string_view description) {
  return bj::object{{"name", name}, {"description", description}, {"parameters", object_schema(bj::object(), {})}};
}

/// Catalogue, worker tools, then provider tools; "-" marks the candidates
/// that have no text name.
bj::array turn_candidates() {
  bj::array candidates = build_builtin_tool_catalog();
  for (std::string_view worker : {"worker_assign", "worker_wait", "worker_stop"}) {
    candidates.push_back(named_tool(worker, "Multi-Model Mode: worker tool."));
  }
  for (std::string_view provider : {"browse_page", "browser_action", "browser_inspect", "edit_file", "git_project",
                                    "git_status", "mcp_call", "mcp_search", "read_attachment"}) {
    candidates.push_back(named_tool(provider, "A provider tool."));
  }
  candidates.push_back(common::testing::parse(R"({"name":7,"description":"A numeric name."})"));
  for (std::string_view provider : {"read_file", "restore_file_change", "run_command", "write_file"}) {
    candidates.push_back(named_tool(provider, "A provider tool."));
  }
  // Later candidates without a text name repeat the empty name.
  candidates.push_back(common::testing::parse(R"({"name":""})"));
  candidates.push_back(common::testing::parse(R"({"description":"No name."})"));
  candidates.push_back(common::testing::parse(R"("not a definition")"));
  return candidates;
}

const bj::value* name_member(const bj::value& tool) {
  return tool.is_object() ? tool.as_object().if_contains("name") : nullptr;
}

std::string offered_names(const bj::array& offered) {
  std::string names;
  for (const bj::value& tool : offered) {
    const bj::value* name = name_member(tool);
    if (!names.empty()) names += ' ';
    names += name != nullptr && name->is_string() ? std::string(name->as_string()) : "-";
  }
  return names;
}

constexpr const char* kAgents = "agent_spawn agent_list agent_wait agent_stop ";
constexpr const char* kOtherBuiltins =
    "list_file_changes list_tool_results read_tool_result read_chat_handoff update_plan read_attachment "
    "search_project_chats search_project_memory learn_project_memory project_memory_handoff "
    "recommend_project_worker record_project_outcome search_current_chat";
constexpr const char* kWorkers = " worker_assign worker_wait worker_stop";

/// The tables of a turn whose file, command, Git, MCP and browser
/// tools registered their traits, as the engine's do: the tools that read,
/// those that change the project, run a program or act through a server,
/// and the Git, browser and page inspector tools that are not offered in
/// internal chats.
std::shared_ptr<const UnitTables> file_tool_tables() {
  Unit files;
  files.name = "file tools";
  ToolFamilyRow family;
  for (std::string_view name : {"list_files", "read_file", "search_files", "command_status", "command_stop"}) {
    family.tools.push_back(ToolTraits{.name = std::string(name)});
  }
  for (std::string_view name : {"write_file", "edit_file", "run_command", "mcp_call"}) {
    family.tools.push_back(ToolTraits{.name = std::string(name), .read_only = false, .needs_approval = true});
  }
  for (std::string_view name :
       {"git_project", "browser_navigate", "browser_snapshot", "browser_action", "browse_page", "browser_inspect"}) {
    family.tools.push_back(ToolTraits{.name = std::string(name), .offer = ToolOffer::NotInternal});
  }
  files.tool_families.push_back(std::move(family));
  return build_unit_tables({}, {std::move(files)}).value();
}

struct FilterCase {
  const char* label;
  TurnToolFilter filter;
  std::string offered;
};

TEST(TurnToolFilter, OffersWhatTheTurnMayUseInCandidateOrder) {
  const std::string all_builtins = std::string(kAgents) + kOtherBuiltins;
  const std::string all_providers =
      " browse_page browser_action browser_inspect edit_file git_project git_status mcp_call mcp_search - read_file "
      "restore_file_change run_command write_file";
  // git_project stays; the other git_ tools need Git enabled and a provider link.
  const std::string without_other_git_tools =
      all_builtins + kWorkers +
      " browse_page browser_action browser_inspect edit_file git_project mcp_call mcp_search - read_file "
      "restore_file_change run_command write_file";
  const FilterCase cases[] = {
      {"ordinary chat, everything enabled",
       {false, true, true, true, true, "workspace"},
       all_builtins + kWorkers + all_providers},
      {"internal agent chat",
       {true, true, true, true, true, "full"},
       std::string(kOtherBuiltins) +
           " edit_file mcp_call mcp_search - read_file restore_file_change run_command write_file"},
      {"git disabled, no provider link", {false, false, false, true, true, "workspace"}, without_other_git_tools},
      {"git enabled, no provider link", {false, true, false, true, true, "workspace"}, without_other_git_tools},
      {"provider link, git disabled", {false, false, true, true, true, "workspace"}, without_other_git_tools},
      {"subagents off",
       {false, true, true, false, true, "workspace"},
       kOtherBuiltins + std::string(kWorkers) + all_providers},
      {"no pair with worker definitions present",
       {false, true, true, true, false, "workspace"},
       all_builtins + all_providers},
      {"read access",
       {false, true, true, true, true, "read"},
       all_builtins + kWorkers +
           " browse_page browser_action browser_inspect git_project git_status mcp_search - read_file"},
      {"ask access", {false, true, true, true, true, "ask"}, all_builtins + kWorkers + all_providers},
      {"full access", {false, true, true, true, true, "full"}, all_builtins + kWorkers + all_providers},
  };
  const auto tables = file_tool_tables();
  for (const FilterCase& c : cases) {
    TurnToolFilter filter = c.filter;
    filter.tables = tables.get();
    EXPECT_EQ(offered_names(filter_turn_tools(turn_candidates(), filter)), c.offered) << c.label;
  }
}

TEST(TurnToolFilter, FirstDefinitionOfANameWins) {
  const TurnToolFilter everything{false, true, true, true, true, "full"};
  const bj::array offered = filter_turn_tools(turn_candidates(), everything);
  // The built-in read_attachment keeps its catalogue place; the provider's
  // copy behind it is gone.
  const bj::array catalog = build_builtin_tool_catalog();
  EXPECT_EQ(offered[9], catalog[9]);
  std::size_t copies = 0;
  bool numeric_name_kept = false;
  for (const bj::value& tool : offered) {
    const bj::value* name = name_member(tool);
    if (name != nullptr && *name == bj::value("read_attachment")) ++copies;
    numeric_name_kept |= name != nullptr && *name == bj::value(7);
  }
  EXPECT_EQ(copies, 1u);
  // The first candidate without a text name stays as it came.
  EXPECT_TRUE(numeric_name_kept);
}

ToolTraits traits(std::string_view name, bool read_only, ToolOffer offer) {
  return ToolTraits{.name = std::string(name), .read_only = read_only, .needs_approval = !read_only, .offer = offer};
}

TEST(TurnToolFilter, RegisteredTraitsDecideOverTheNamesButNotOverTheCoresOwnTools) {
  // Traits that contradict the name rules: a read-only write_file, a
  // browse_page offered everywhere, and a registered agent_spawn, which
  // stays the core's own.
  ToolFamilyRow family;
  family.tools = {traits("write_file", true, ToolOffer::Always),
                  traits("notes_write", false, ToolOffer::Always),
                  traits("browse_page", true, ToolOffer::Always),
                  traits("helper_tool", true, ToolOffer::NotInternal),
                  traits("repo_sync", true, ToolOffer::GitLinked),
                  traits("delegate", true, ToolOffer::Subagents),
                  traits("pair_note", true, ToolOffer::MultiModel),
                  traits("agent_spawn", true, ToolOffer::Always)};
  Unit registering;
  registering.name = "registering";
  registering.tool_families.push_back(std::move(family));
  auto tables = build_unit_tables({}, {std::move(registering)});
  ASSERT_TRUE(tables) << tables.error().text();
  bj::array candidates;
  // restore_file_change registers nothing, so its name decides.
  for (std::string_view name : {"agent_spawn", "write_file", "notes_write", "browse_page", "helper_tool", "repo_sync",
                                "delegate", "pair_note", "restore_file_change"}) {
    candidates.push_back(named_tool(name, "A registered tool."));
  }
  const FilterCase cases[] = {
      {"read access, everything enabled",
       {false, true, true, true, true, "read"},
       "agent_spawn write_file browse_page helper_tool repo_sync delegate pair_note"},
      {"internal agent chat",
       {true, true, true, true, true, "full"},
       "write_file notes_write browse_page restore_file_change"},
      {"nothing enabled",
       {false, false, false, false, false, "workspace"},
       "write_file notes_write browse_page helper_tool restore_file_change"},
      {"git linked only",
       {false, true, true, false, false, "workspace"},
       "write_file notes_write browse_page helper_tool repo_sync restore_file_change"},
  };
  for (const FilterCase& c : cases) {
    TurnToolFilter filter = c.filter;
    filter.tables = tables->get();
    EXPECT_EQ(offered_names(filter_turn_tools(candidates, filter)), c.offered) << c.label;
  }
}

}  // namespace
}  // namespace brackmoor::core
