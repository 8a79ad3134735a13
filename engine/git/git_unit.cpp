/*
 * Opens Git as a unit of the engine and describes that unit for start and close order.
 * open_git_unit gathers the history and session services, wires the Git host and passes the host
 * and history to make_git_unit, which turns them into method rows, a tool family and hooks. All of
 * these share the one host, so closing it at shutdown ends Git for the desktop methods and the
 * tool together.
 */
#include "engine/git/git_unit.h"

#include "engine/git/git_project_tool.h"
#include "engine/link/engine_log.h"
#include "engine/link/host_requests.h"
#include "engine/unit/session_services.h"
#include "engine/unit/unit_spec.h"
#include "services/lock/app_lock.h"

#include <cstdlib>

namespace brackmoor::engine::git_unit {

core::Unit make_git_unit(GitHostHandle host, local_history_unit::LocalHistoryHandle history, GitDesktop desktop) {
  core::Unit unit;
  // Each handler copies this pointer, so the desktop callbacks live as long as a row that uses
  // them.
  auto shared = std::make_shared<const GitDesktop>(std::move(desktop));
  for (const GitHostMethod& method : kGitHostMethods) {
    core::HostMethodRow row;
    row.name = method.name;
    // Captures a reference to the table's row, not to a loop copy, so it outlasts the loop.
    row.handler = [host, shared, &method](bj::object args, core::HostActionContext context) {
      return handle_git_host_method(host, *shared, method, std::move(args), std::move(context));
    };
    unit.host_methods.push_back(std::move(row));
  }
  core::ToolFamilyRow family;
  // Offered at every access: the tool refuses and asks by its own rules.
  family.tools.push_back(core::ToolTraits{
      .name = kGitProjectTool, .read_only = true, .needs_approval = false, .offer = core::ToolOffer::NotInternal});
  family.provider = std::make_shared<GitProjectTool>(host, std::move(history));
  unit.tool_families.push_back(std::move(family));
  // Locking resets the cancellation without closing the host; only the shutdown hook closes it.
  unit.hooks.lock = [host]() -> Task<common::Status> {
    host->reset_git_cancellation();
    co_return common::Status{};
  };
  unit.hooks.shutdown = [host]() -> Task<void> {
    host->close_git_host();
    co_return;
  };
  return unit;
}

Task<Result<core::Unit>> open_git_unit(const UnitContext& context) {
  auto history = context.need<local_history_unit::LocalHistoryService>();
  if (!history) co_return std::unexpected(std::move(history.error()));
  auto session = context.need<const SessionServices>();
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The session handle may be empty without that being an error; default options apply then.
  GitOptions options = *session ? (*session)->git_options() : GitOptions{};
  // The end-to-end tests' hosts for the hosting providers: a test seam, so
  // a product build never reads it.
#ifdef BRACKMOOR_FAULT_INJECTION
  const char* hosting = std::getenv("BRACKMOOR_GIT_HOSTING");
#else
  const char* hosting = nullptr;
#endif
  // The lambda borrows the locals and moves out of options, so options must not be read after this
  // call.
  auto host = context.open_here([&] {
    return wire_git_service({.data_dir = context.data_dir,
                             .executable = std::move(options.git_executable),
                             .transport = std::move(options.hosting_client),
                             .credentials = context.credentials,
                             .core_cell = context.core_cell,
                             .blocking_pool = context.blocking_pool,
                             .hosting = hosting ? std::optional<std::string>(hosting) : std::nullopt,
                             .log = [](std::string_view reason) { log_engine_event("git-hosting-ignored", reason); }});
  });
  if (!host) co_return std::unexpected(std::move(host.error()));
  // The callback copies the link because the desktop lives on in the unit's handlers after this
  // coroutine, and its borrowed context, are done.
  GitDesktop desktop{.is_app_locked = context.app_lock_probe(),
                     .send_host_request = [link = context.link](std::string method, bj::value args,
                                                                core::CancelHandle scope) {
                       return send_host_request(link, std::move(method), std::move(args), std::move(scope));
                     }};
  co_return make_git_unit(std::move(*host), std::move(*history), std::move(desktop));
}


// needs names the same two services that open_git_unit asks the context for; the two lists are
// kept in step by hand.
std::vector<UnitSpec> git_unit_specs() {
  return {{.name = "git",
           .open = open_git_unit,
           .needs = services<local_history_unit::LocalHistoryService, SessionServices>(),
           // The update service, the chain's outermost link, stops before the links under it.
           .closes_after = {"update"}}};
}

}  // namespace brackmoor::engine::git_unit
