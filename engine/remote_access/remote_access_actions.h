// The desktop's five remote-access actions ("remote-state",
// "remote-configure", "remote-token", "remote-pair", "remote-revoke") and
// every other "remote-" name, over the unit's server slot.
//
// Locks: the configure lock orders the actions (each holds it from its
// start to its end); the slot lock guards the running server. They are
// taken in that order only, and neither is held across a backend call: the
// actions reach the server's authentication state, whose own lock is taken
// and released inside each of its operations.
#pragma once

#include "app-core/core/core_effect.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "engine/remote_access/remote_access_service.h"
#include "engine/unit/unit_methods.h"

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::engine::remote_access_unit {

inline constexpr const char* kUnlockFirstText = "Unlock Wrenhollow first.";
inline constexpr const char* kEnableLocalAccessText = "Enable local access first.";
inline constexpr const char* kChooseCredentialText = "Choose a credential.";
inline constexpr const char* kProjectGoneText = "A selected project no longer exists.";
inline constexpr const char* kUnknownActionText = "Unknown local access action.";
/// The name of a credential whose request names none.
inline constexpr const char* kDefaultCredentialName = "Phone";

/// What the unit holds: the service, what it asks of the app, its two locks
/// and the server slot.
struct RemoteAccessUnit {
  std::shared_ptr<RemoteAccessService> service;
  std::function<bool()> app_locked;
  std::shared_ptr<core::CoreHandleCell> core_cell;
  common::async::Semaphore configure_lock{1};
  common::async::Semaphore slot_lock{1};
  /// The running server; read and written only under the slot lock.
  std::shared_ptr<remote::RemoteServer> server;
  /// Set by the unit's close, under the configure lock: no server starts after it.
  bool closed = false;
};

/// One desktop action's own work, under the configure lock.
using RemoteStep = common::async::Task<common::Result<core::HostActionOutcome>> (*)(RemoteAccessUnit& unit,
                                                                                    const boost::json::object& args);

/// The five actions and the row of every other "remote-" name, each with its
/// step: its reply, and for "remote-configure" the "remoteAccess" setting it
/// saved.
std::span<const UnitMethod<RemoteStep>> remote_access_methods();

/// One desktop action: the app lock's refusal first, then the step under
/// the configure lock.
common::async::Task<common::Result<core::HostActionOutcome>> run_remote_access_step(
    std::shared_ptr<RemoteAccessUnit> unit, RemoteStep step, boost::json::object args);

/// Empties the slot and waits until the server that ran has ended; the
/// unit outlives the wait.
common::async::Task<void> stop_remote_server(RemoteAccessUnit& unit);

/// The start's last step: a server for the stored settings when they enable
/// remote access; a failure is kept as the last start error, and the
/// engine goes on.
common::async::Task<void> start_remote_access_at_start(RemoteAccessUnit& unit);

/// The unit's close: after the action in progress, the server stops and no
/// later "remote-configure" starts one; then the mutation still running, if
/// any, ends.
common::async::Task<void> close_remote_access(RemoteAccessUnit& unit);

}  // namespace brackmoor::engine::remote_access_unit
