#include "engine/remote_access/remote_access_actions.h"

#include "app-core/core/app_core.h"
#include "app-core/core/readers.h"
#include "remote/auth/auth_state.h"
#include "remote/wire/readers.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <set>
#include <utility>

namespace brackmoor::engine::remote_access_unit {

namespace {

namespace bj = boost::json;
using common::CoreError;
using Outcome = Result<core::HostActionOutcome>;

/// The setting the actions read and "remote-configure" writes.
constexpr std::string_view kSettingName = "remoteAccess";

Outcome refused(const char* text) { return std::unexpected(CoreError::invalid(text)); }

core::HostActionOutcome reply(bj::object value) { return core::HostActionOutcome{.value = std::move(value), .effects = {}}; }

bj::array scope_names(const remote::ScopeSet& scopes) {
  bj::array names;
  for (remote::Scope scope : scopes.members()) names.emplace_back(remote::scope_name(scope));
  return names;
}

/// One live token as the desktop lists it.
bj::object credential_view(const remote::SavedToken& token) {
  bj::array projects;
  for (const std::string& id : token.principal.project_ids) projects.emplace_back(id);
  return bj::object{{"id", token.principal.credential_id.hyphenated()},
                    {"name", token.principal.name},
                    {"scopes", scope_names(token.principal.scopes)},
                    {"projectIds", std::move(projects)},
                    {"expiresAt", token.expires_at}};
}

// Starts a server for `settings` into the empty slot; a failure is kept as
// the last start error (whose lock is never taken with the slot's), a
// success clears it.
Task<Status> start_into_slot(RemoteAccessUnit& unit, const remote::Settings& settings) {
  common::async::Permit slot = co_await unit.slot_lock.acquire();
  auto started = co_await unit.service->start_remote_access(settings);
  if (started) unit.server = std::move(*started);
  slot.release();
  if (!started) {
    unit.service->record_start_error(started.error().display());
    co_return std::unexpected(std::move(started.error()));
  }
  unit.service->clear_last_start_error();
  co_return Status{};
}

Task<Outcome> configure(RemoteAccessUnit& unit, const bj::object& args) {
  auto settings = remote::wire::read_settings_strict(bj::value(args));
  if (!settings) co_return std::unexpected(CoreError::storage(std::move(settings.error())));
  // Every configure stops the server, whether the settings changed or not.
  co_await stop_remote_server(unit);
  // A configure queued behind the close starts nothing: no server outlives the engine.
  if (settings->enabled && !unit.closed) {
    if (Status started = co_await start_into_slot(unit, *settings); !started) {
      co_return std::unexpected(std::move(started.error()));
    }
  }
  core::HostActionOutcome outcome = reply(bj::object{{"enabled", settings->enabled}});
  outcome.effects.emplace_back(
      core::SettingEffect{.name = std::string(kSettingName), .value = remote::wire::settings_value(*settings)});
  co_return outcome;
}

Outcome state(RemoteAccessUnit& unit) {
  const remote::Settings settings = unit.service->read_remote_settings();
  bj::array credentials;
  if (unit.server) {
    for (const remote::SavedToken& token : unit.server->auth().collect_live_tokens()) {
      credentials.emplace_back(credential_view(token));
    }
  }
  const std::optional<std::string> error = unit.service->last_start_error();
  return reply(bj::object{{"settings", remote::wire::settings_value(settings)},
                          {"running", unit.server != nullptr},
                          {"url", unit.server ? bj::value(unit.server->url()) : bj::value(nullptr)},
                          {"error", error ? bj::value(*error) : bj::value(nullptr)},
                          {"credentials", std::move(credentials)}});
}

Task<Outcome> revoke(RemoteAccessUnit& unit, const bj::object& args) {
  const bj::value* id = args.if_contains("id");
  if (!id || !id->is_string()) co_return refused(kChooseCredentialText);
  auto credential = remote::wire::read_uuid_text(id->get_string());
  if (!credential) co_return std::unexpected(CoreError::invalid(std::move(credential.error())));
  const bool revoked = unit.server->auth().revoke_credential(*credential);
  // Saved even when nothing matched; a failed save leaves the revocation standing.
  std::shared_ptr<remote::RemoteServer> server = unit.server;
  Status saved = co_await unit.service->save_remote_tokens(std::move(server));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return reply(bj::object{{"revoked", revoked}});
}

Task<Outcome> issue(RemoteAccessUnit& unit, const std::string& name, const remote::ScopeSet& scopes,
                    const std::set<std::string, std::less<>>& project_ids) {
  auto issued = unit.server->auth().issue_token(name, scopes, project_ids, remote::kTokenLifetime);
  if (!issued) co_return std::unexpected(CoreError::invalid(remote::auth_failure_text(issued.error())));
  std::shared_ptr<remote::RemoteServer> server = unit.server;
  Status saved = co_await unit.service->save_remote_tokens(std::move(server));
  if (!saved) {
    // A token that was not saved never works, and is never shown.
    unit.server->auth().revoke_credential(issued->id);
    co_return std::unexpected(std::move(saved.error()));
  }
  co_return reply(bj::object{{"id", issued->id.hyphenated()},
                             {"token", std::move(issued->token)},
                             {"expiresIn", remote::kTokenLifetime.count()}});
}

Outcome arm(RemoteAccessUnit& unit, const std::string& name, const remote::ScopeSet& scopes,
            const std::set<std::string, std::less<>>& project_ids) {
  auto armed = unit.server->auth().arm_pairing(name, remote::kPairingWindow, remote::kSessionLifetime, scopes,
                                               project_ids);
  if (!armed) return std::unexpected(CoreError::invalid(remote::auth_failure_text(armed.error())));
  return reply(bj::object{{"id", armed->id.hyphenated()},
                          {"code", std::move(armed->code)},
                          {"expiresIn", remote::kPairingWindow.count()}});
}

/// What a credential request does once its name, scopes and projects are read
/// and the projects are known to exist.
using CredentialStep = Task<Outcome> (*)(RemoteAccessUnit& unit, const std::string& name,
                                         const remote::ScopeSet& scopes,
                                         const std::set<std::string, std::less<>>& project_ids);

Task<Outcome> pair(RemoteAccessUnit& unit, const std::string& name, const remote::ScopeSet& scopes,
                   const std::set<std::string, std::less<>>& project_ids) {
  co_return arm(unit, name, scopes, project_ids);
}

Task<Outcome> unknown(RemoteAccessUnit&, const std::string&, const remote::ScopeSet&,
                      const std::set<std::string, std::less<>>&) {
  co_return refused(kUnknownActionText);
}

/// A request that names a credential, on the running server once the slot is held.
Task<Outcome> credential_request(RemoteAccessUnit& unit, const bj::object& args, CredentialStep step) {
  if (!unit.server) co_return refused(kEnableLocalAccessText);
  const bj::value* given_name = args.if_contains("name");
  const std::string name = given_name && given_name->is_string() ? std::string(given_name->get_string())
                                                                 : std::string(kDefaultCredentialName);
  auto project_ids = remote::wire::read_project_list(args.if_contains("projectIds"));
  if (!project_ids) co_return std::unexpected(CoreError::storage(std::move(project_ids.error())));
  auto scopes = remote::wire::read_scope_list(args.if_contains("scopes"));
  if (!scopes) co_return std::unexpected(CoreError::storage(std::move(scopes.error())));

  auto core = unit.core_cell->application_core();
  if (!core) co_return std::unexpected(std::move(core.error()));
  if (!core::projects_exist(**core, *project_ids)) co_return refused(kProjectGoneText);
  co_return co_await step(unit, name, *scopes, *project_ids);
}

// The steps of the table. Every one but the configure holds the slot lock.
Task<Outcome> configure_step(RemoteAccessUnit& unit, const bj::object& args) {
  co_return co_await configure(unit, args);
}

Task<Outcome> state_step(RemoteAccessUnit& unit, const bj::object&) {
  common::async::Permit slot = co_await unit.slot_lock.acquire();
  co_return state(unit);
}

Task<Outcome> revoke_step(RemoteAccessUnit& unit, const bj::object& args) {
  common::async::Permit slot = co_await unit.slot_lock.acquire();
  if (!unit.server) co_return refused(kEnableLocalAccessText);
  co_return co_await revoke(unit, args);
}

template <CredentialStep Step>
Task<Outcome> credential_step(RemoteAccessUnit& unit, const bj::object& args) {
  common::async::Permit slot = co_await unit.slot_lock.acquire();
  co_return co_await credential_request(unit, args, Step);
}

// The actions answer a locked app with their own text, so neither the
// dispatcher nor the host refuses them first.
constexpr core::RequestGates kServedLocked{.lock = core::LockGate::Served};

/// The five actions; the prefix row takes every other "remote-" name.
constexpr std::array<UnitMethod<RemoteStep>, 6> kRemoteMethods{{
    {.name = "remote-state", .handler = state_step, .gates = kServedLocked, .own_lock_refusal = true},
    {.name = "remote-configure", .handler = configure_step, .gates = kServedLocked, .own_lock_refusal = true},
    {.name = "remote-token", .handler = credential_step<issue>, .gates = kServedLocked, .own_lock_refusal = true},
    {.name = "remote-pair", .handler = credential_step<pair>, .gates = kServedLocked, .own_lock_refusal = true},
    {.name = "remote-revoke", .handler = revoke_step, .gates = kServedLocked, .own_lock_refusal = true},
    {.name = "remote-",
     .handler = credential_step<unknown>,
     .gates = kServedLocked,
     .match = core::NameMatch::Prefix,
     .own_lock_refusal = true},
}};

}  // namespace

std::span<const UnitMethod<RemoteStep>> remote_access_methods() { return kRemoteMethods; }

Task<Outcome> run_remote_access_step(std::shared_ptr<RemoteAccessUnit> unit, RemoteStep step, bj::object args) {
  // The lock is asked before any of the unit's locks is taken.
  if (unit->app_locked && unit->app_locked()) co_return refused(kUnlockFirstText);
  common::async::Permit configuring = co_await unit->configure_lock.acquire();
  co_return co_await step(*unit, args);
}

Task<void> start_remote_access_at_start(RemoteAccessUnit& unit) {
  common::async::Permit configuring = co_await unit.configure_lock.acquire();
  if (unit.closed) co_return;
  const remote::Settings settings = unit.service->read_remote_settings();
  if (!settings.enabled) co_return;
  // Nothing is shown or logged on a failure: the desktop's state reads the text.
  (void)co_await start_into_slot(unit, settings);
}

Task<void> close_remote_access(RemoteAccessUnit& unit) {
  common::async::Permit configuring = co_await unit.configure_lock.acquire();
  unit.closed = true;
  co_await stop_remote_server(unit);
  // A mutation that outlived its request ends before the engine goes on closing.
  if (unit.service) co_await unit.service->end_mutations();
}

Task<void> stop_remote_server(RemoteAccessUnit& unit) {
  common::async::Permit slot = co_await unit.slot_lock.acquire();
  std::shared_ptr<remote::RemoteServer> server = std::move(unit.server);
  unit.server.reset();
  if (server) co_await server->stop();
}

}  // namespace brackmoor::engine::remote_access_unit
