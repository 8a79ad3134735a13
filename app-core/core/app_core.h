// The engine's one shared core object: the workspace under the core lock,
// the store's bookkeeping, the run state of running work and user waits,
// the save coordination and the services handed in at start.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"
#include "app-core/core/core_lock.h"
#include "app-core/core/core_work.h"
#include "app-core/core/desktop_host.h"
#include "app-core/core/subagent_service.h"
#include "app-core/records/workspace_state.h"
#include "app-core/store/store_files.h"
#include "app-core/store/workspace_store.h"
#include "common/async/guarded.h"
#include "common/async/notifier.h"
#include "common/async/oneshot.h"
#include "common/errors/core_error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

#include <atomic>
#include <chrono>
#include <concepts>
#include <deque>
#include <source_location>
#include <type_traits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brackmoor::core {

inline constexpr const char* kCoreUnavailableText = "The application core is not available.";
inline constexpr const char* kNotStartedForChatText = "Wait for Wrenhollow to finish starting before running a chat.";
inline constexpr const char* kAppClosingText = "The app is closing.";

class SteeringHandle;

/// One chat's running turn (or manual compaction); the turn loop inserts
/// and removes it.
struct RunningTurn {
  /// The provider the turn runs on.
  std::string provider_id;
  /// The folder the turn works in.
  std::string working_folder;
  /// The running answer message; none for a compaction.
  std::optional<std::string> message_id;
  CancelHandle scope;
  /// The provider's live steering, once it registered one.
  std::shared_ptr<SteeringHandle> steering_handle;
  /// A chat turn of a user chat; false for a compaction and internal agent chats.
  bool prepared = false;
  /// A steering text is being delivered.
  bool steering_in_flight = false;
  /// When set, a cancelled turn ends "paused" with "Redirected by you.".
  bool redirect = false;
};

/// A yes-or-no question waiting for the user.
struct PendingApproval {
  std::optional<std::string> chat_id;
  common::async::OneShotSender<bool> answer;
  /// The "approval" event that showed it, as a page that opens later is given it.
  bj::object shown;
  /// Its place among the approvals asked (RunState::approvals_asked).
  std::uint64_t asked = 0;
};

/// A question set waiting for the user: the request and where the answers go
/// (none for no answer).
struct PendingQuestion {
  bj::value request;
  common::async::OneShotSender<std::optional<bj::object>> answer;
};

/// By chat id, the prompts that queue drains took and hold (RunState::taken_prompts).
using TakenPrompts = std::map<std::string, QueuedPrompt, std::less<>>;

/// A queued prompt whose text live steering is delivering into a running
/// turn: its chat and the prompt's id.
struct SteeredPrompt {
  std::string chat_id;
  std::string queue_id;
};

/// By the id of the user message each now is, the queued prompts under live
/// delivery (RunState::steered_prompts).
using SteeredPrompts = std::map<std::string, SteeredPrompt, std::less<>>;

/// What a save's copy writes of the queues in place of what the workspace
/// holds: the drains' takes and the prompts under live delivery.
struct QueueHolds {
  TakenPrompts taken;
  SteeredPrompts steered;
};

struct RunState {
  std::map<std::string, RunningTurn> running;
  std::unordered_map<std::string, PendingApproval> approvals;
  /// How many approvals were asked: the order in which they are listed.
  std::uint64_t approvals_asked = 0;
  std::unordered_map<std::string, PendingQuestion> questions;
  std::vector<WeakCancelHandle> session_scopes;
  std::set<std::string> draining;
  /// Per chat, the prompt its queue drain took and has neither started nor
  /// put back yet. Saves write it still at the head of the chat's queue: the
  /// take reaches the disk only together with the user message it became,
  /// which the turn's commit adds in the same hold that lets go of it here.
  TakenPrompts taken_prompts;
  /// The queued prompts that live steering recorded as user messages and is
  /// delivering. The chat holds both until a delivery settles; saves write
  /// the message without the queued prompt, so the disk never holds the text
  /// twice. Set and let go of in the holds that add and settle the message.
  SteeredPrompts steered_prompts;
  std::unordered_map<std::string, std::uint64_t> keyed_values;
  std::uint64_t inflight_requests = 0;
  std::uint64_t active_work = 0;
  bool ready = false;
  bool locked = true;
  bool closing = false;
  bool update_installing = false;
  bool allowance_waits_running = false;
  /// Per chat: no account refresh is asked for before this Unix time in ms.
  std::unordered_map<std::string, std::int64_t> allowance_refresh_after;
};

struct PersistState {
  struct LastError {
    std::uint64_t seq = 0;
    std::string text;
  };
  std::optional<LastError> last_error;
  std::uint64_t requested_seq = 0;
  std::uint64_t saved_seq = 0;
  /// The last request whose records a pass has copied: the core lock that
  /// copy needs is free again, and a change made now goes to a later pass.
  std::uint64_t copied_seq = 0;
  bool busy = false;
  /// The size of the workspace text the last save encoded; the next one
  /// starts its text at that size.
  std::size_t last_workspace_bytes = 0;
  /// When the last save was asked for: a pass that follows another waits
  /// for a burst of changes to end.
  std::chrono::steady_clock::time_point requested_at{};
};

/// The last state view written for the window's events and the count of
/// workspace changes it was written at. Held weakly: it serves again only
/// while the events that carry it still hold it, so an idle core keeps no view.
struct KeptStateView {
  std::weak_ptr<const std::string> text;
  std::uint64_t changes = 0;
};

/// The view the last "state" answer carried, with the running chats it
/// lists. Held weakly as the events' one (while answers that carry it wait
/// to be written), and a small one (kKeptCommandViewBytes at most) also
/// strongly, until a newer one takes its place: a window that asks again
/// and again gets it without a write.
struct KeptCommandView {
  KeptStateView view;
  std::vector<std::string> running_chats;
  std::shared_ptr<const std::string> small = nullptr;
};

/// The largest "state" view the core keeps by itself between answers. The
/// view holds every chat's summary and only the open chat's newest
/// messages (at most 2 MiB of them), so a workspace of thousands of chats
/// and hundreds of MB has a view of a few hundred KB to a few MB: kept,
/// a page that reloads, or a second one, reads it without a write.
inline constexpr std::size_t kKeptCommandViewBytes = 4 * 1024 * 1024;

/// A state view being written on the blocking pool from a copy of the
/// records taken at `changes`: whoever asks for the same view meanwhile
/// waits for this one instead of writing another. `ended`, `abandoned`
/// and `text` change only under the core lock.
struct ViewWriting {
  std::uint64_t changes = 0;
  /// The running chats the view lists (the "state" command's view only).
  std::vector<std::string> running_chats;
  /// The longest view it writes; a longer one ends it without a text.
  std::size_t limit = std::string::npos;
  bool ended = false;
  /// Its writer went away before the text was done: the waiters write anew.
  bool abandoned = false;
  std::shared_ptr<const std::string> text = nullptr;
  common::async::Notifier ended_signal{};
};

struct CoreInner {
  std::optional<std::int64_t> changed_at_ms;
  WorkspaceState workspace;
  /// Holds of the core lock that could change the workspace, counted; a
  /// hold that only reads (read_workspace) does not count.
  std::uint64_t changes = 0;
  KeptStateView kept_view{};
  KeptCommandView kept_command_view{};
  /// The views being written off the lock: the events' form and the
  /// "state" command's.
  std::shared_ptr<ViewWriting> writing_view = nullptr;
  std::shared_ptr<ViewWriting> writing_command_view = nullptr;
};

/// What a state-view step sees under the core lock: the workspace, read
/// only, the kept views, the count of changes now and the views being written.
struct StateViewSlot {
  const WorkspaceState& workspace;
  KeptStateView& kept;
  std::uint64_t changes;
  KeptCommandView& command;
  std::shared_ptr<ViewWriting>& writing;
  std::shared_ptr<ViewWriting>& writing_command;
};

class AppCore;
class ProviderRuntime;
class UnitTables;
class ToolProvider;
class TurnNeighbours;
class WindowEventSink;

/// The set-once cell through which services built before the core reach it.
/// It holds the core weakly, so no service keeps it alive.
class CoreHandleCell {
 public:
  /// Binds the core once; a second bind fails and keeps the first.
  Status bind_application_core(const std::shared_ptr<AppCore>& core);
  /// A strong reference for the duration of one operation, or
  /// "The application core is not available.".
  Result<std::shared_ptr<AppCore>> application_core() const;

 private:
  struct Binding {
    bool bound = false;
    std::weak_ptr<AppCore> core;
  };
  mutable common::async::Guarded<Binding> binding_;
};

/// The core of a cell held weakly (as units hold it): the cell's answer, or
/// "The application core is not available." once the cell is gone.
Result<std::shared_ptr<AppCore>> application_core(const std::weak_ptr<CoreHandleCell>& cell);

/// How a save pass that follows another waits for a burst of changes to
/// end: until no save was asked for in `quiet`, and at most `limit`, so that
/// changes that never pause are still written that often.
struct SaveBurstTimes {
  std::chrono::microseconds quiet{150};
  std::chrono::milliseconds limit{10};
};

/// What `open_core` needs beside the services.
struct CoreStartArgs {
  /// The run time's pool for blocking work (the store's writes); outlives the core.
  common::async::BlockingPool* blocking_pool = nullptr;
  /// Where the core starts tasks of its own.
  boost::asio::any_io_executor executor;
  std::filesystem::path data_dir;
  std::string app_version;
  std::optional<std::filesystem::path> skills_dir;
  bool allowance_waits_enabled = false;
  SaveBurstTimes save_burst{};
};

/// What the subagent job registry is opened with at `open_core`.
struct SubagentStoreArgs {
  /// Where subagents.json lives; none keeps the jobs in memory only.
  std::optional<std::filesystem::path> data_dir{};
  /// The settings' maxConcurrent and enabled as the workspace was read; the
  /// core hands on each change (sync_subagent_limits).
  SubagentLimits limits{};
  /// Hands one event to the window while the core lives; dropped after.
  std::function<void(bj::value)> events{};
  common::async::BlockingPool* blocking_pool = nullptr;
  boost::asio::any_io_executor executor{};
};

/// Reads the registry and makes its service; a failure keeps the core closed.
using SubagentStoreOpener = std::function<Result<std::shared_ptr<SubagentService>>(SubagentStoreArgs)>;

struct CoreServices {
  std::shared_ptr<DesktopHost> host;
  std::shared_ptr<ProviderRuntime> provider_runtime;
  std::shared_ptr<ToolProvider> tools;
  std::shared_ptr<WindowEventSink> events;
  /// What turns use of the turn loop, the prompt queue and subagent work.
  std::shared_ptr<TurnNeighbours> turn_neighbours;
  /// The subagent job registry, when one is handed in ready-made.
  std::shared_ptr<SubagentService> subagents;
  /// Opens the registry when none is handed in; neither: no subagents.
  SubagentStoreOpener open_subagents{};
  /// The work of later parts of the core that commands hand on to.
  CoreWork work;
  /// The request names and their rows; none: the core's own commands and the
  /// desktop's placeholder methods.
  std::shared_ptr<const UnitTables> tables = nullptr;
};

namespace detail {
template <class T>
inline constexpr bool kIsCoroutineTask = false;
template <class T, class Executor>
inline constexpr bool kIsCoroutineTask<boost::asio::awaitable<T, Executor>> = true;
}  // namespace detail

/// A step that may run under one of the core's locks (locked_steps.h):
/// called with the guarded state, it answers a value or nothing, and never
/// a task that would suspend.
template <class Step, class... State>
concept LockedStep = std::invocable<Step&, State&...> &&
                     !std::is_reference_v<std::invoke_result_t<Step&, State&...>> &&
                     !detail::kIsCoroutineTask<std::invoke_result_t<Step&, State&...>>;

/// A workspace step that only reads, judged by the parameter it declares,
/// not by its body: `const WorkspaceState&`, a copy, `const auto&` and
/// `auto&&` read; `WorkspaceState&` and `auto&` write, and a step that
/// writes declares one of these two. It is asked with a temporary, which
/// neither binds, so no body is compiled against a workspace it cannot write.
template <class Step>
concept ReadOnlyWorkspaceStep = std::invocable<Step&, WorkspaceState&&>;

/// A window event waiting its turn to be sent (events.cpp).
struct LaneEvent;
/// The core's window events in the order they were emitted, from the first
/// whose state view is still being written: the events behind it wait for
/// it, and one sender at a time sends what is ready.
struct EventLane {
  std::deque<std::shared_ptr<LaneEvent>> waiting;
  bool sending = false;
};

namespace testing {
/// The lock's own tests: they break the locks and take them against the
/// order on purpose.
struct CoreLockAccess;
}  // namespace testing

class AppCore : public std::enable_shared_from_this<AppCore> {
  struct Private {};

 public:
  AppCore(Private, CoreStartArgs args, CoreServices services, LoadedWorkspace loaded,
          std::shared_ptr<CoreHandleCell> cell);

  common::async::BlockingPool& blocking_pool;
  const boost::asio::any_io_executor executor;
  const std::filesystem::path data_dir;
  const std::string app_version;
  /// A new id for this start of the engine, which "boot-ready" says: a page
  /// tells by it whether the engine answering is the one it knew.
  const std::string boot_id;
  /// Its roles are reached only without the core lock (core_lock.h).
  const std::shared_ptr<DesktopHost> host;
  const Seam<ProviderRuntime> provider_runtime;
  const Seam<ToolProvider> tools;
  const std::shared_ptr<WindowEventSink> events;
  const Seam<TurnNeighbours> turn_neighbours;
  const CoreWork work;
  /// The request names the dispatcher serves, with their gates and handlers.
  const std::shared_ptr<const UnitTables> tables;

 private:
  // The core's locks are reached only through the locked steps below
  // (locked_steps.h says their order and rules): a step cannot suspend or
  // keep a reference into the state once the lock is gone.
  /// The workspace.
  RankedGuarded<CoreInner, CoreLockRank::Core> core;
  /// The store's bookkeeping; held only after the core lock.
  RankedGuarded<StoreBookkeeping, CoreLockRank::Store> store;

 public:
  const std::vector<std::string> setting_warnings;
  /// Sentences of the load about damaged files and what was kept.
  const std::vector<std::string> storage_notices;

 private:
  /// Running work and user waits.
  RankedGuarded<RunState, CoreLockRank::Run> run;
  /// The saves' coordination; held alone.
  common::async::Guarded<PersistState> persist;

 public:
  /// What the saves know of settings.json between them; used by one save at a time.
  const std::shared_ptr<SettingsFileMemo> settings_memo = std::make_shared<SettingsFileMemo>();
  const Seam<SubagentService> subagents;
  common::async::Notifier save_notifier;
  /// Told when a save pass has copied the records and when a save run in a
  /// task of its own ends (save_workspace_while_written waits for either).
  common::async::Notifier save_copy_notifier;
  common::async::Notifier idle_notifier;
  /// Usage reports being written to the ledger (their tasks run on).
  std::atomic<std::size_t> usage_recordings{0};
  /// Told when the last usage recording under way ends.
  common::async::Notifier usage_settled;
  /// The last state view's length: the next is written into room for it.
  std::atomic<std::size_t> state_view_bytes{0};
  /// The window events' order; held alone.
  common::async::Guarded<EventLane> event_lane;
  const bool allowance_waits_enabled;
  const SaveBurstTimes save_burst;

  /// The cell the core was bound into at start.
  const std::shared_ptr<CoreHandleCell> handle_cell;

  friend Result<std::shared_ptr<AppCore>> open_core(CoreStartArgs args, CoreServices services);
  friend bool core_is_healthy(const AppCore& core);
  friend bool run_state_is_healthy(const AppCore& core);
  friend bool persist_state_is_healthy(const AppCore& core);
  friend std::vector<CancelHandle> running_turn_scopes_even_if_broken(AppCore& core);
  friend struct testing::CoreLockAccess;

  // The locked steps, found by their core argument (locked_steps.h).

  /// Runs `step(WorkspaceState&)` with the core lock held; answers what the step answers.
  /// It counts a change, so a step that only reads is refused: it goes through read_workspace.
  template <class Step>
    requires LockedStep<Step, WorkspaceState> && (!ReadOnlyWorkspaceStep<Step>)
  friend std::invoke_result_t<Step&, WorkspaceState&> with_workspace(
      AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
    auto inner = core.core.lock(where);
    ++inner->changes;
    return step(inner->workspace);
  }

  /// Runs `step(const WorkspaceState&)` with the core lock held, for a step
  /// that only reads: it counts as no change of the workspace.
  template <class Step>
    requires LockedStep<Step, const WorkspaceState>
  friend std::invoke_result_t<Step&, const WorkspaceState&> read_workspace(
      AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
    auto inner = core.core.lock(where);
    return step(std::as_const(inner->workspace));
  }

  /// Runs `step(std::optional<std::int64_t>&)` with the core lock held: for
  /// a step that reads or sets when the workspace last changed. It reaches
  /// no record of the workspace, so it counts as no change.
  template <class Step>
    requires LockedStep<Step, std::optional<std::int64_t>>
  friend std::invoke_result_t<Step&, std::optional<std::int64_t>&> with_change_time(
      AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
    auto inner = core.core.lock(where);
    return step(inner->changed_at_ms);
  }

  /// Runs `step(const WorkspaceState&, std::optional<std::int64_t>&, const
  /// StoreBookkeeping&, const QueueHolds&)` holding the core lock and then
  /// the store lock: for the save's copy, which reads the workspace, the
  /// bookkeeping and what the queues hold back from the disk (the drains'
  /// takes, the prompts under live delivery), and may stamp the change time.
  /// The holds are copied under the run lock, held only for that, once the
  /// core lock is held: every change to them comes with a change of the
  /// workspace in one hold of both, so they agree with the workspace the
  /// step reads. It counts as no change of the workspace.
  template <class Step>
    requires LockedStep<Step, const WorkspaceState, std::optional<std::int64_t>, const StoreBookkeeping,
                        const QueueHolds>
  friend std::invoke_result_t<Step&, const WorkspaceState&, std::optional<std::int64_t>&, const StoreBookkeeping&,
                              const QueueHolds&>
  read_workspace_and_store(AppCore& core, Step&& step,
                           std::source_location where = std::source_location::current()) {
    auto inner = core.core.lock(where);
    const QueueHolds holds = [&] {
      auto run = core.run.lock(where);
      return QueueHolds{run->taken_prompts, run->steered_prompts};
    }();
    auto bookkeeping = core.store.lock(where);
    return step(std::as_const(inner->workspace), inner->changed_at_ms, std::as_const(*bookkeeping), holds);
  }

  /// Runs `step(StateViewSlot&)` with the core lock held: for the step that
  /// writes the window's state view or serves the one kept.
  template <class Step>
    requires LockedStep<Step, StateViewSlot>
  friend std::invoke_result_t<Step&, StateViewSlot&> with_state_view_slot(
      AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
    auto inner = core.core.lock(where);
    StateViewSlot slot{inner->workspace,         inner->kept_view,  inner->changes, inner->kept_command_view,
                       inner->writing_view, inner->writing_command_view};
    return step(slot);
  }

  /// Runs `step(CoreInner&)` with the core lock held: for a step that reads or
  /// sets when the workspace last changed beside the workspace itself.
  template <class Step>
    requires LockedStep<Step, CoreInner>
  friend std::invoke_result_t<Step&, CoreInner&> with_core(
      AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
    auto inner = core.core.lock(where);
    ++inner->changes;
    return step(*inner);
  }

  /// Runs `step(CoreInner&, StoreBookkeeping&)` holding the core lock and then
  /// the store lock.
  template <class Step>
    requires LockedStep<Step, CoreInner, StoreBookkeeping>
  friend std::invoke_result_t<Step&, CoreInner&, StoreBookkeeping&> with_core_and_store(
      AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
    auto inner = core.core.lock(where);
    ++inner->changes;
    auto bookkeeping = core.store.lock(where);
    return step(*inner, *bookkeeping);
  }

  /// Runs `step(WorkspaceState&, RunState&)` holding the core lock and then the
  /// run lock: for a step that decides on the workspace and the running work at once.
  template <class Step>
    requires LockedStep<Step, WorkspaceState, RunState>
  friend std::invoke_result_t<Step&, WorkspaceState&, RunState&> with_workspace_and_run(
      AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
    auto inner = core.core.lock(where);
    ++inner->changes;
    auto run = core.run.lock(where);
    return step(inner->workspace, *run);
  }

  /// Runs `step(const WorkspaceState&, RunState&)` holding the core lock and
  /// then the run lock: for a step that reads the workspace while it decides
  /// on the running work. It counts as no change of the workspace.
  template <class Step>
    requires LockedStep<Step, const WorkspaceState, RunState>
  friend std::invoke_result_t<Step&, const WorkspaceState&, RunState&> read_workspace_and_run(
      AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
    auto inner = core.core.lock(where);
    auto run = core.run.lock(where);
    return step(std::as_const(inner->workspace), *run);
  }

  /// Runs `step(RunState&)` with the run lock held; answers what the step answers.
  template <class Step>
    requires LockedStep<Step, RunState>
  friend std::invoke_result_t<Step&, RunState&> with_run_state(
      AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
    auto run = core.run.lock(where);
    return step(*run);
  }

  /// Runs `step(PersistState&)` with the persist lock held, which is held alone.
  template <class Step>
    requires LockedStep<Step, PersistState>
  friend std::invoke_result_t<Step&, PersistState&> with_persist_state(
      AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
    auto persist = core.persist.lock(where);
    return step(*persist);
  }
};

/// Loads the workspace, indexes its chats through the host and binds the
/// new core into its own handle cell.
Result<std::shared_ptr<AppCore>> open_core(CoreStartArgs args, CoreServices services);

/// Answers every waiting approval with false and every waiting question set
/// with no answer.
void cancel_pending_user_waits(AppCore& core);

/// Whether a lock state reported by the desktop host says the app is locked
/// (its "locked" member is JSON true).
bool reports_locked(const bj::value& lock_state);

/// The core's closing step: no new work starts, running work and every
/// listed scope are cancelled with "Wrenhollow is closing." and every user
/// wait is answered.
void begin_core_shutdown(AppCore& core);

/// False once any of the core's locks was left broken by a failure.
bool core_is_healthy(const AppCore& core);
/// The scopes of the running turns, read even from a run lock left broken:
/// the close of an unhealthy core still cancels them.
std::vector<CancelHandle> running_turn_scopes_even_if_broken(AppCore& core);
/// False once the run lock was left broken: a holder that only tidies up
/// skips its step then.
bool run_state_is_healthy(const AppCore& core);
/// False once the persist lock was left broken.
bool persist_state_is_healthy(const AppCore& core);

// Run-state operations: each takes the run lock for one short step.
bool is_chat_running(AppCore& core, std::string_view chat_id);
bool chat_has_pending_approval(AppCore& core, std::string_view chat_id);
void begin_active_work(AppCore& core);
void end_active_work(AppCore& core);
/// The run state's mirror of the app lock.
bool app_is_locked(AppCore& core);
/// "Wrenhollow is locked." while the run state's mirror of the app lock is set.
Status ensure_core_unlocked(AppCore& core);
/// Sets the run state's mirror of the app lock, as the desktop host reported it.
void set_app_locked(AppCore& core, bool locked);
Status ensure_started_for_chat(AppCore& core);

/// Holds one unit of active work for as long as it lives.
class ActiveWorkGuard {
 public:
  explicit ActiveWorkGuard(std::shared_ptr<AppCore> core);
  ActiveWorkGuard(ActiveWorkGuard&&) noexcept = default;
  ActiveWorkGuard& operator=(ActiveWorkGuard&&) = delete;
  ~ActiveWorkGuard();

 private:
  std::shared_ptr<AppCore> core_;
};

/// The settings map's "git" entry, or the default Git settings.
bj::value git_settings(AppCore& core);
/// {"enabled": false, "providers": [], "identity": {"name": "", "email": ""}}
bj::value default_git_settings();
/// Hands the subagent settings to the subagent registry.
void sync_subagent_limits(AppCore& core);

/// Starts `task` as a task of the core's own (on a strand of the core's
/// executor); nobody waits for it.
void spawn_core_task(AppCore& core, Task<void> task);

/// Starts `task` as a task of the core's own and hands its result back
/// through the receiver, which gives none when the task ends without one
/// (the engine stopping under it). The task must own what it reads.
template <class T>
common::async::OneShotReceiver<T> spawn_core_result(AppCore& core, Task<T> task) {
  auto [sender, receiver] = common::async::make_oneshot<T>();
  spawn_core_task(core, [](Task<T> work, common::async::OneShotSender<T> result) -> Task<void> {
    T value = co_await std::move(work);
    result.send(std::move(value));
  }(std::move(task), std::move(sender)));
  return std::move(receiver);
}

/// Current Unix time in milliseconds; 0 before 1970.
std::int64_t now_millis();

}  // namespace brackmoor::core
