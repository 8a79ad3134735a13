// "native-claude-settings" and "update-settings": named settings the host
// is told about.
#include "app-core/core/locked_steps.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_settings/operations.h"

namespace brackmoor::core::mutations {

namespace {

// Shown when the host finds no executable and sends no message text of its own.
constexpr const char* kInstallClaudeText = "Install Claude Code or choose its executable.";

void store_native_claude_on(AppCore& core, bj::value executable) {
  with_workspace(core, [&](WorkspaceState& workspace) {
    workspace.settings["nativeClaude"] = bj::object{{"enabled", true}, {"executable", std::move(executable)}};
  });
}

/// Off, with the given executable, else the stored one, else empty text.
void store_native_claude_off(AppCore& core, const bj::value& given) {
  with_workspace(core, [&](WorkspaceState& workspace) {
    bj::object& settings = workspace.settings;
    bj::string executable;
    if (given.is_string() && !given.get_string().empty()) {
      executable = given.get_string();
    } else {
      // Read before the assignment below replaces the object that holds it. With "/opt/claude"
      // stored, a request without an executable keeps that path.
      executable = settings_executable(settings.if_contains("nativeClaude")).value_or("");
    }
    settings["nativeClaude"] = bj::object{{"enabled", false}, {"executable", std::move(executable)}};
  });
}

// Asks the host to find the executable and stores the setting only once it is reported as
// available. The path stored is the one the host returns, not the one requested.
Task<Status> switch_native_on(MutationContext& context, const bj::value& value) {
  const bj::value& requested = member_of(value, "executable");
  bj::object detect{{"executable", requested.is_string() ? requested.get_string() : bj::string()}};
  auto detected =
      co_await run_internal_host_action(context.host->role<ActionHost>(), "core:native-detect", std::move(detect));
  if (!detected) co_return std::unexpected(std::move(detected.error()));
  // The core may have been locked while the host action was awaited, so the lock is checked here,
  // before anything is stored.
  if (auto unlocked = ensure_core_unlocked(*context.core); !unlocked) co_return unlocked;

  const bj::value& available = member_of(detected->value, "available");
  // A host action that succeeds is not enough, because detection can succeed and still report that
  // nothing is available. Only a JSON true counts.
  if (!available.is_bool() || !available.get_bool()) {
    const bj::value& message = member_of(detected->value, "message");
    co_return std::unexpected(
        CoreError::invalid(message.is_string() ? std::string(message.get_string()) : std::string(kInstallClaudeText)));
  }
  store_native_claude_on(*context.core, member_of(detected->value, "path"));
  co_return Status{};
}

// Cancelling comes first, so if the host reports an error the stored setting stays as it was.
Task<Status> switch_native_off(MutationContext& context, const bj::value& value) {
  auto cancelled =
      co_await run_internal_host_action(context.host->role<ActionHost>(), "core:native-cancel-all", bj::object());
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));

  store_native_claude_off(*context.core, member_of(value, "executable"));
  co_return Status{};
}

}  // namespace

Task<Status> native_claude_settings(MutationContext& context, const bj::value& value) {
  const bj::value& enabled = member_of(value, "enabled");
  // A missing or non-boolean "enabled" takes the path that switches off.
  if (enabled.is_bool() && enabled.get_bool()) co_return co_await switch_native_on(context, value);
  co_return co_await switch_native_off(context, value);
}

Task<Status> update_settings(MutationContext& context, const bj::value& value) {
  const bj::value& auto_check = member_of(value, "autoCheck");
  const bool flag = auto_check.is_bool() && auto_check.get_bool();
  // Stored before the host is told, the reverse of the order used for switching native Claude off.
  with_workspace(*context.core, [&](WorkspaceState& workspace) {
    workspace.settings["updateSettings"] = bj::object{{"autoCheck", flag}};
  });
  bj::object notice{{"autoCheck", flag}};
  auto told =
      co_await run_internal_host_action(context.host->role<ActionHost>(), "core:update-auto-check", std::move(notice));
  // The error reaches the caller, but the flag stored above is not rolled back.
  if (!told) co_return std::unexpected(std::move(told.error()));
  co_return Status{};
}

}  // namespace brackmoor::core::mutations
