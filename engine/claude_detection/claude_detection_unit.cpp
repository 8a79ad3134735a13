/*
 * Answers two host methods that look for the Claude Code program, both through one coroutine that
 * differs only in what it does when the request names no executable. The coroutine settles on a
 * path, ties the detection to the caller's cancel scope, and turns the result into a JSON reply or
 * an error. The core is reached through a shared cell and only when the saved setting is needed,
 * so a request that names its program works before a core is bound.
 */
#include "engine/claude_detection/claude_detection_unit.h"

#include "app-core/core/app_core.h"
#include "app-core/core/readers.h"
#include "app-core/records/named_settings.h"
#include "common/text/text.h"
#include "engine/unit/unit_spec.h"
#include "providers/claude_cli/claude_detection.h"
#include "providers/client/cancel_link.h"

#include <string>
#include <utility>

namespace brackmoor::engine::claude_detection_unit {

namespace {

using common::CoreError;
using common::Result;
using common::async::Task;
namespace bj = boost::json;

constexpr std::string_view kDetectMethod = "native-detect";
constexpr std::string_view kCoreDetectMethod = "core:native-detect";

/// Where an executable that the request does not name comes from.
enum class Fallback {
  SavedSetting,
  None,
};

/// The request's "executable" trimmed, when it is a text that is not blank.
std::string requested_executable(const bj::object& args) {
  // Missing, not a text and blank all end as the same empty string, which is the caller's one sign
  // to fall back.
  const bj::value* given = args.if_contains("executable");
  if (given == nullptr || !given->is_string()) return {};
  return std::string(common::text::trim(given->get_string()));
}

// Everything is taken by value, so the coroutine's frame owns it and a running detection does not
// depend on the row that started it.
Task<Result<core::HostActionOutcome>> detect_for(std::shared_ptr<core::CoreHandleCell> cell, Fallback fallback,
                                                 bj::object args, core::HostActionContext context) {
  std::string executable = requested_executable(args);
  if (executable.empty() && fallback == Fallback::SavedSetting) {
    auto core = cell->application_core();
    if (!core) co_return std::unexpected(std::move(core.error()));
    // Read under the core lock and let go at once: the probes run without it.
    executable = core::native_claude_executable(core::claude_native_provider(**core).setting);
  }
  // Kept as a local so that the link lasts across the wait below.
  providers::CancelLink link = providers::link_cancel_token(context.scope);
  auto detected = co_await providers::detect_claude_cli(std::move(executable), link.token());
  if (!detected) {
    // Cancellation keeps its own kind; every other failure becomes invalid input. The detection's
    // text is passed on in both cases.
    if (detected.error().cancelled()) co_return std::unexpected(CoreError::cancelled(std::move(detected.error().message)));
    co_return std::unexpected(CoreError::invalid(std::move(detected.error().message)));
  }
  co_return core::HostActionOutcome{.value = providers::claude_detection_json(*detected), .effects = {}};
}

core::HostMethodRow detection_row(std::string_view name, core::HostMethodReach reach, Fallback fallback,
                                  std::shared_ptr<core::CoreHandleCell> cell) {
  core::HostMethodRow row;
  row.name = name;
  row.reach = reach;
  row.handler = [cell = std::move(cell), fallback](bj::object args, core::HostActionContext context) {
    return detect_for(cell, fallback, std::move(args), std::move(context));
  };
  return row;
}

}  // namespace

core::Unit make_claude_detection_unit(std::shared_ptr<core::CoreHandleCell> core_cell) {
  core::Unit unit;
  unit.host_methods.push_back(
      detection_row(kDetectMethod, core::HostMethodReach::Window, Fallback::SavedSetting, core_cell));
  // The last use of the cell, so it is moved here and copied above.
  unit.host_methods.push_back(
      detection_row(kCoreDetectMethod, core::HostMethodReach::Internal, Fallback::None, std::move(core_cell)));
  return unit;
}

Task<Result<core::Unit>> open_claude_detection_unit(const UnitContext& context) {
  co_return make_claude_detection_unit(context.core_cell);
}


std::vector<UnitSpec> claude_detection_unit_specs() {
  return {{.name = "Claude Code detection",
           .open = open_claude_detection_unit}};
}

}  // namespace brackmoor::engine::claude_detection_unit
