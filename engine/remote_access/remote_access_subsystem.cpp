/*
 * Turns the desktop's "remote-" calls into handle_remote_access_action calls and ties the unit's
 * close to the shutdown hook. The handlers and the hook hold the same shared unit, which keeps it
 * alive as long as they exist. Opening asks for the service first, so a failure there ends it
 * before any row is built.
 */
#include "engine/remote_access/remote_access_subsystem.h"

#include <array>
#include <string_view>
#include <utility>

namespace brackmoor::engine::remote_access {

namespace {

/// The five action names; the prefix row takes every other "remote-" name.
constexpr std::array<std::string_view, 5> kActionNames = {"remote-state", "remote-configure", "remote-token",
                                                          "remote-pair", "remote-revoke"};
constexpr std::string_view kActionPrefix = "remote-";

core::HostMethodRow action_row(const std::shared_ptr<RemoteAccessUnit>& unit, std::string_view name,
                               RemoteAction action, core::NameMatch match) {
  core::HostMethodRow row;
  row.name = name;
  row.match = match;
  // The actions answer a locked app with their own text, so neither the
  // dispatcher nor the host refuses them first.
  row.gates.lock = core::LockGate::Served;
  row.own_lock_refusal = true;
  row.handler = [unit, action](bj::object args, core::HostActionContext) {
    return handle_remote_access_action(unit, action, std::move(args));
  };
  return row;
}

}  // namespace

core::Subsystem remote_access_subsystem(std::shared_ptr<RemoteAccessUnit> unit) {
  core::Subsystem subsystem;
  // The action is looked up from the name, so a name added to kActionNames also needs its action
  // in remote_action_named.
  for (std::string_view name : kActionNames) {
    subsystem.host_methods.push_back(action_row(unit, name, remote_action_named(name), core::NameMatch::Exact));
  }
  // For example, "remote-state" has an exact row, while "remote-foo" matches this one alone and
  // reaches the handler as RemoteAction::Other.
  subsystem.host_methods.push_back(action_row(unit, kActionPrefix, RemoteAction::Other, core::NameMatch::Prefix));
  subsystem.hooks.shutdown = [unit]() -> Task<void> { co_await close_remote_access(*unit); };
  return subsystem;
}

Task<Result<core::Subsystem>> open_remote_access_unit(const UnitContext& context) {
  auto service = context.need<RemoteAccessService>();
  if (!service) co_return std::unexpected(std::move(service.error()));
  auto unit = std::make_shared<RemoteAccessUnit>();
  unit->service = std::move(*service);
  unit->app_locked = context.app_lock_probe();
  unit->core_cell = context.core_cell;
  co_return remote_access_subsystem(std::move(unit));
}

}  // namespace brackmoor::engine::remote_access
