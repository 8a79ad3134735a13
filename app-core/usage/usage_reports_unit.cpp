/*
 * Binds four command names to two handlers. The summary handler reads the projects from the
 * workspace and asks the ledger role about them, while the other three names share one handler
 * that passes the method and arguments on to run_host_action.
 */
#include "app-core/usage/usage_reports_unit.h"

#include "app-core/core/app_core.h"
#include "app-core/core/command_rows.h"
#include "app-core/core/host_actions.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/usage_ledger_host.h"

namespace brackmoor::core {

namespace {

Task<Result<bj::value>> usage_summary(std::shared_ptr<AppCore> core, const std::string&, const bj::value&) {
  // The lambda returns the list by value, so the ledger works on a copy and not on a reference
  // into the workspace state.
  std::vector<Project> projects =
      read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.projects; });
  co_return core->host->role<UsageLedgerHost>().project_usage_summaries(projects);
}

/// The usage reports are host actions with the chat's working context.
Task<Result<bj::value>> usage_report(std::shared_ptr<AppCore> core, const std::string& method, const bj::value& value) {
  co_return co_await run_host_action(core, method, value);
}

}  // namespace

Unit usage_reports_unit() {
  Unit unit;
  unit.commands = {
      {"usage-summary", {}, answered<usage_summary>},
      {"usage-report", {}, answered<usage_report>},
      {"usage-export-csv", {}, answered<usage_report>},
      {"usage-export-pdf", {}, answered<usage_report>},
  };
  return unit;
}

CoreFeature usage_feature() { return {.name = "usage reports", .build = usage_reports_unit}; }

}  // namespace brackmoor::core
