#include "engine/remote_access/remote_access_actions.h"

#include "app-core/core/app_core.h"
#include "app-core/core/readers.h"
#include "remote/auth/auth_state.h"
#include "remote/wire/readers.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace brackmoor::engine::remote_access {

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

/// The actions that need a running server, once the slot is held.
Task<Outcome> with_server(RemoteAccessUnit& unit, RemoteAction action, const bj::object& args) {
  if (!unit.server) co_return refused(kEnableLocalAccessText);
  if (action == RemoteAction::Revoke) co_return co_await revoke(unit, args);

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

  if (action == RemoteAction::Token) co_return co_await issue(unit, name, *scopes, *project_ids);
  if (action == RemoteAction::Pair) co_return arm(unit, name, *scopes, *project_ids);
  co_return refused(kUnknownActionText);
}

}  // namespace

RemoteAction remote_action_named(std::string_view method) {
  if (method == "remote-state") return RemoteAction::State;
  if (method == "remote-configure") return RemoteAction::Configure;
  if (method == "remote-token") return RemoteAction::Token;
  if (method == "remote-pair") return RemoteAction::Pair;
  if (method == "remote-revoke") return RemoteAction::Revoke;
  return RemoteAction::Other;
}

Task<Outcome> handle_remote_access_action(std::shared_ptr<RemoteAccessUnit> unit, RemoteAction action,
                                          bj::object args) {
  // The lock is asked before any of the unit's locks is taken.
  if (unit->app_locked && unit->app_locked()) co_return refused(kUnlockFirstText);
  common::async::Permit configuring = co_await unit->configure_lock.acquire();
  if (action == RemoteAction::Configure) co_return co_await configure(*unit, args);
  common::async::Permit slot = co_await unit->slot_lock.acquire();
  if (action == RemoteAction::State) co_return state(*unit);
  co_return co_await with_server(*unit, action, args);
}

Task<void> start_remote_access_at_start(RemoteAccessUnit& unit) {
  common::async::Permit configuring = co_await unit.configure_lock.acquire();
  if (unit.closed) co_return;
  const remote::Settings settings = unit.service->read_remote_settings();
  if (!settings.enabled) co_return;
  // Nothing is shown or logged on a failure: the desktop's state reads the text.
  co_await start_into_slot(unit, settings);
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

}  // namespace brackmoor::engine::remote_access
