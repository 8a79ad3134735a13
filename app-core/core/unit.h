// What one unit hands the engine at start: its core commands and host
// methods as rows, its model tool families with each tool's traits, what it
// does inside a chat turn and its lock, release and shutdown hooks (the host
// roles it serves it provides to the engine's service registry). The engine
// keeps one ordered list of units; the dispatcher's table, the host
// action table, the tool registry, the turn's participants and the hooks are
// built from their rows at start
// (unit_tables.h), and nothing else names a unit.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_command_task.h"
#include "app-core/core/core_effect.h"
#include "app-core/core/core_names.h"
#include "app-core/core/name_match.h"
#include "app-core/core/turn_participant.h"
#include "app-core/core/turn_view.h"

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

class ActionHost;
class AppCore;
class AppLockHost;
class ChatIndexHost;
class CommandJobHost;
class CredentialHost;
class EnvironmentHost;
class ImageHost;
class LocalHistoryHost;
class SavedChangeHost;
class ToolProvider;
class ToolResultHost;
class UsageLedgerHost;

/// When a request may be served before the front end said "boot-ready".
enum class BeforeReady {
  /// Refused with "Wait for Wrenhollow to finish starting…" until then.
  No,
  /// Always served.
  Yes,
  /// Served only when the arguments' "visible" is JSON false (a layout that hides).
  WhenHidden,
};

/// How the app lock gates a request.
enum class LockGate {
  /// Refused while the app is locked, and its success turns into the lock's
  /// refusal when the app locked meanwhile.
  Refused,
  /// Served whatever the lock says and never checked afterwards (the lock's
  /// own commands and the start-up step).
  Served,
};

/// How an update that is being installed gates a request.
enum class UpdateGate {
  /// Refused while an update installs.
  Held,
  /// Served while an update installs.
  Passes,
  /// A status request: served while an update installs and never counted
  /// among the requests in flight.
  Status,
};

/// Which of the engine's two request pools admits a request from the main window.
enum class Admission {
  /// The ordinary pool, which long work can fill.
  Ordinary,
  /// The small pool of its own, so the request is served while long work
  /// holds every ordinary permit: stops, the lock and answers to waits.
  Urgent,
};

/// Every property a request name has at the dispatcher.
struct RequestGates {
  BeforeReady before_ready = BeforeReady::No;
  LockGate lock = LockGate::Refused;
  UpdateGate update = UpdateGate::Held;
  Admission admission = Admission::Ordinary;
};

/// What a core command's handler is given: the core, the request's name and
/// its arguments as they came, and the lock state the dispatcher just read.
struct CommandCall {
  std::shared_ptr<AppCore> core;
  const std::string& method;
  const bj::value& args;
  const bj::value& lock_state;
};

/// A core command's handler; it answers a tree or text already written.
using CommandHandler = CoreAnswerTask (*)(CommandCall call);

/// One core command: a request name the core serves itself.
struct CommandRow {
  std::string_view name;
  RequestGates gates;
  CommandHandler handler = nullptr;
};

/// A host method's work in the engine: the arguments and the chat's working
/// context, as the core's host action runner hands them on.
using HostMethodHandler = std::function<Task<Result<HostActionOutcome>>(bj::object args, HostActionContext context)>;

/// Who may ask for a host method.
enum class HostMethodReach {
  /// The front end, through the dispatcher; refused by the host while the app is locked.
  Window,
  /// Only the core itself ("core:…" actions); served whatever the lock says.
  Internal,
};

/// One host method: a name the dispatcher hands to the desktop host, and the
/// host's work for it.
struct HostMethodRow {
  std::string_view name;
  RequestGates gates;
  /// The host's work; none passes the name down the native service chain,
  /// which answers for the services that are not built yet.
  HostMethodHandler handler;
  NameMatch match = NameMatch::Exact;
  HostMethodReach reach = HostMethodReach::Window;
  /// A row that only holds the name's place for a unit not built yet:
  /// a unit's row of the same name refuses the start (kServedPlaceholderText).
  bool placeholder = false;
  /// The handler decides itself what it refuses while the app is locked:
  /// the host hands it the request before its own lock refusal.
  bool own_lock_refusal = false;
};

/// Where a tool is offered.
enum class ToolOffer {
  /// In every chat.
  Always,
  /// Not in internal chats (subagent and worker chats).
  NotInternal,
  /// Only where Git is enabled and the project is linked to a provider, and not in internal chats.
  GitLinked,
  /// Only where subagents are enabled, and not in internal chats.
  Subagents,
  /// Only in the primary chat of a Multi-Model pair.
  MultiModel,
};

/// A check of a call after its schema check: an answer it gives is the
/// call's answer, and nothing else of the call runs.
using ToolPreCheck = Task<std::optional<Result<bj::value>>> (*)(const TurnView& turn, const bj::object& args);

/// What the core knows of one tool without asking its family.
struct ToolTraits {
  std::string name;
  /// Reads only: offered at "read" access.
  bool read_only = true;
  /// Asks the user before it changes anything at "ask" access.
  bool needs_approval = false;
  ToolOffer offer = ToolOffer::Always;
  /// Its saved result may show a failure of the command's environment.
  bool records_environment = false;
  /// Runs before the call's work; none lets every call through.
  ToolPreCheck pre_check = nullptr;
};

/// One family of model tools: its tools' traits and the provider that serves them.
struct ToolFamilyRow {
  std::vector<ToolTraits> tools;
  std::shared_ptr<ToolProvider> provider;
};

/// What a unit does when the app locks or unlocks, when a chat is let
/// go and when the engine ends. An empty hook does nothing. The engine runs
/// each kind of hook in the order of its unit list, and the shutdown
/// hooks in the reverse order.
struct LifecycleHooks {
  /// Once the core is bound at start, before the lock state is read: work
  /// restored from the workspace. A failure ends the start.
  std::function<Task<Status>()> started;
  /// When locking is asked for, before the lock engages, and also when it is
  /// refused: work that must stop whatever the lock answers.
  std::function<void()> locking;
  /// When the app locks ("core:lock-services"); a failure is the lock's to
  /// report, and the hooks after it still run.
  std::function<Task<Status>()> lock;
  /// After the lock accepted a password, told whether the app is now unlocked.
  std::function<Task<void>(bool unlocked)> unlock;
  /// When a chat is let go (deleted, or every chat when the app locks).
  std::function<Task<void>(std::string chat_id)> release_chat;
  /// When the engine ends.
  std::function<Task<void>()> shutdown;
  /// The start's last step, once the host chain has started: services that
  /// serve from outside the engine begin. It cannot fail the start.
  std::function<Task<void>()> completed;
};

/// One registration unit. Its own name and its command and host-method rows'
/// names are literals: the tables keep views of them for the engine's life.
struct Unit {
  /// What the unit is: its row's name in the engine's list, which the
  /// opening sets.
  std::string_view name;
  std::vector<CommandRow> commands;
  std::vector<HostMethodRow> host_methods;
  std::vector<ToolFamilyRow> tool_families;
  /// What the unit does inside a chat turn.
  std::vector<TurnParticipant> turn_participants;
  LifecycleHooks hooks;
};

}  // namespace brackmoor::core
