// What one launch owns: the browser process and its group, the profile
// folder, the session's proxy, the DevTools connection and the tasks around
// it. The shutdown empties it step by step; whatever is still in it when it
// is dropped goes by its drop rule.
#pragma once

#include "browser-controller/devtools/devtools_client.h"
#include "browser-controller/launch/background_tasks.h"
#include "browser-controller/launch/entry_store.h"
#include "browser-controller/launch/profile_folder.h"
#include "browser-controller/launch/task_handle.h"
#include "browser/proxy/local_proxy.h"
#include "common/async/cancellation_token.h"
#include "common/async/semaphore.h"
#include "common/os/adopted_orphans.h"
#include "common/os/child.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::browser {

/// The DevTools connection behind the browser lock: every user of `client`
/// holds a permit of `lock` while it does.
struct SharedBrowser {
  /// The browser lock (one permit).
  common::async::Semaphore lock{1};
  /// The connection.
  DevToolsClient client;
};

/// What the browser's target events last told of one target.
struct TargetDetails {
  /// Its title, at most 256 bytes.
  std::string title;
  /// Its address, at most 2,048 bytes.
  std::string url;
};

/// The targets that belong to the controller, behind their asynchronous
/// lock: `ids` and `details` are touched only while a permit of `lock` is
/// held.
struct KnownTargets {
  /// The lock (one permit).
  common::async::Semaphore lock{1};
  /// The target ids.
  std::set<std::string> ids;
  /// The title and address of known targets, as their last event told them.
  std::map<std::string, TargetDetails> details;
};

#ifdef BRACKMOOR_FAULT_INJECTION
/// Failures a test makes the shutdown meet, where no real peer fails on request.
struct ShutdownFaults {
  /// Each of the shutdown's waits instead of 5 s.
  std::optional<std::chrono::steady_clock::duration> wait_limit;
  /// The first wait for the process fails with this.
  std::optional<std::error_code> wait_error;
  /// The kill request fails with this and sends nothing.
  std::optional<std::error_code> kill_error;
  /// The kill request sends nothing, so the process outlives it.
  bool kill_sends_nothing = false;
  /// The wait after the kill fails with this.
  std::optional<std::error_code> wait_after_kill_error;
  /// The proxy's close fails with this.
  std::optional<ProxyError> proxy_close_error;
  /// The proxy's close never ends.
  bool proxy_close_hangs = false;
  /// The profile folder's removal fails with this.
  std::optional<std::error_code> removal_error;
};
#endif

/// Cancels the page tasks' token, then takes every handle out of the list
/// and aborts each, in the order they were added, waiting for none.
void release_controller_tasks(BackgroundTasks& tasks);

/// The resources of one launch. Not movable: it is held by pointer.
///
/// Drop rule: dropping it releases the page tasks (release_controller_tasks),
/// aborts the stderr-drain and connection tasks, then hands the process and the
/// profile folder to the blocking pool, which kills the process's group,
/// waits up to 5 s for the leader (checking every 10 ms), reaps it and what
/// comes back of it (its group's members, then its adopted orphans), and
/// removes the folder;
/// every failure is ignored. It never waits on the calling thread, so an I/O
/// thread may drop it. Without a pool the same runs in place.
class OwnedBrowser {
 public:
  /// An empty record whose drop waits on `pool` (none: in place).
  explicit OwnedBrowser(common::async::BlockingPool* pool);
  OwnedBrowser(const OwnedBrowser&) = delete;
  OwnedBrowser& operator=(const OwnedBrowser&) = delete;
  /// Runs the drop rule.
  ~OwnedBrowser();

  /// The browser process, leader of its own session and group; the group
  /// plays the kill-on-close job.
  std::optional<common::os::Child> child;
  /// The launch's fresh profile folder.
  std::optional<ProfileFolder> profile_folder;
  /// The session's local proxy; absent once closed.
  std::optional<ProxyHandle> proxy;
  /// The controller's targets.
  std::shared_ptr<KnownTargets> known_targets = std::make_shared<KnownTargets>();
  /// The page tasks.
  BackgroundTasks background_tasks;
  /// Console, exception and dialog entries of every page.
  std::shared_ptr<EntryStore> console_store = std::make_shared<EntryStore>();
  /// One entry per intercepted request.
  std::shared_ptr<EntryStore> request_log = std::make_shared<EntryStore>();
  /// The connection, once it stands.
  std::shared_ptr<SharedBrowser> browser;
  /// The task that reads the connection.
  std::optional<TaskHandle> handler_task;
  /// The target-watch task's own token.
  std::optional<common::async::CancellationToken> target_watch_token;
  /// The target-watch task.
  std::optional<TaskHandle> target_watch_task;
  /// The task that reads and discards the browser's standard error.
  std::optional<TaskHandle> stderr_drain_task;
  /// That task's own token.
  std::optional<common::async::CancellationToken> stderr_drain_token;
#ifdef BRACKMOOR_FAULT_INJECTION
  /// Failures the shutdown is made to meet (tests).
  ShutdownFaults faults;
#endif

  /// The pool the drop waits on.
  common::async::BlockingPool* blocking_pool() const { return pool_; }

 private:
  common::async::BlockingPool* pool_;
};

/// How often and for how long what comes back of a browser is waited for.
inline constexpr std::chrono::milliseconds kLeftoverReapStep{10};
inline constexpr std::chrono::seconds kLeftoverReapBound{1};

/// What comes back to this process (a subreaper) of a browser once its
/// leader is reaped: the members of its group, and the descendants that
/// left the group for a session of their own (its crash handler), which
/// end once the browser is gone.
struct BrowserLeftovers {
  /// The leader's group.
  pid_t group = -1;
  /// When the leader started; empty when /proc did not tell.
  std::optional<common::os::StartTime> started;
};

/// Reaps the leader of `child`, which has exited, and empties it; what came
/// back of it is still to be reaped.
BrowserLeftovers reap_exited_leader(std::optional<common::os::Child>& child);

/// Reaps the group's members that have exited; true once none is left.
bool reap_group_leftovers(const BrowserLeftovers& leftovers);

/// Reaps the orphans adopted since the leader started that have exited;
/// true once none is left running. It never fails: what it cannot reap is
/// housekeeping left undone.
bool reap_adopted_leftovers(const BrowserLeftovers& leftovers);

/// Reaps the group's members every 10 ms while one is still running, for
/// up to a second. Blocking.
void reap_group_leftovers_blocking(const BrowserLeftovers& leftovers);

/// Reaps the adopted orphans now and, while one is still running, every
/// 10 ms for up to a second on `pool` (in place without one), so that no
/// caller waits for them: another browser's crash handler, adopted since,
/// keeps one running for the whole bound.
void reap_adopted_leftovers_apart(const BrowserLeftovers& leftovers, common::async::BlockingPool* pool);

}  // namespace brackmoor::browser
