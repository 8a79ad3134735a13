#include "engine/method_list.h"

#include "app-core/cancel/cancel.h"
#include "app-core/core/approvals.h"
#include "app-core/core/dispatch.h"
#include "app-core/core/page_events.h"
#include "app-core/mutate/mutation.h"
#include "browser/policy/authorize_browser_url.h"
#include "common/async/runtime.h"
#include "engine/browser/browser_tools.h"
#include "engine/git/git_project_tool.h"
#include "engine/secret_actions/secret_action_checks.h"
#include "engine/unit_list.h"
#include "engine/unit_opening.h"
#include "git/operations/git_operation.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::engine {

namespace {

/// One text of the engine's that a page decides by, under the key the page names it by.
struct PageText {
  std::string_view key;
  std::string_view text;
};

// A page tells the person's own acts (a stop, a declined tool call) from
// faults by these texts, and an expired approval from another refusal;
// printed so that a changed text changes the page's copy of the contract
// instead of its reading. The keys of the declines begin with "declined".
constexpr std::array<PageText, 10> kPageTexts{{
    {"stopped-by-you", core::kStoppedByYouReason},
    {"stopped-by-lock", core::kLockedReason},
    {"closing", core::kClosingReason},
    {"approval-expired", core::kApprovalExpiredText},
    {"declined", core::kUserDeclinedText},
    {"declined-browser", browser_unit::kBrowserDeclinedText},
    {"declined-preview", browser::kPreviewDeclinedText},
    {"declined-git", git::kUserDeclinedText},
    {"declined-worktree", git_unit::kWorktreeDeclinedText},
    {"declined-secret", secret_actions_unit::kDeclinedText},
}};

/// The units opened for their rows only: nothing is opened or written, and
/// their services are empty.
Task<Result<OpenedUnits>> open_rows(core::ServiceRegistry& services, common::async::BlockingPool& pool) {
  auto provided = provide_start_services(services, StartFacts{}, nullptr, nullptr,
                                         std::make_shared<LifecycleHookList>());
  if (!provided) co_return std::unexpected(std::move(provided.error()));
  auto units = engine_unit_order();
  if (!units) co_return std::unexpected(std::move(units.error()));
  UnitContext context{.blocking_pool = &pool, .services = &services, .rows_only = true};
  co_return co_await open_units(*units, std::move(context));
}

}  // namespace

int print_method_list(std::FILE* out) {
  common::async::Runtime runtime(common::async::RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  core::ServiceRegistry services;
  auto opened = runtime.block_on(open_rows(services, runtime.blocking_pool()));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  auto tables = core::build_core_tables(std::move(opened->units));
  if (!tables) {
    std::fprintf(stderr, "%s\n", tables.error().display().c_str());
    return 1;
  }
  for (const std::string& name : (*tables)->request_names()) std::fprintf(out, "method %s\n", name.c_str());
  for (std::string_view name : core::mutation_operation_names()) {
    std::fprintf(out, "mutation %.*s\n", static_cast<int>(name.size()), name.data());
  }
  for (const core::PageEventRow& row : core::kPageEvents) {
    std::fprintf(out, "event %.*s\n", static_cast<int>(row.name.size()), row.name.data());
  }
  for (const PageText& row : kPageTexts) {
    std::fprintf(out, "text %.*s %.*s\n", static_cast<int>(row.key.size()), row.key.data(),
                 static_cast<int>(row.text.size()), row.text.data());
  }
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace brackmoor::engine
