#include "browser-controller/launch/owned_browser.h"

#include "common/async/blocking_pool.h"
#include "common/os/orphans.h"

#include <csignal>
#include <thread>
#include <utility>

namespace brackmoor::browser {

namespace {

constexpr std::chrono::seconds kDropExitWait{5};
constexpr std::chrono::milliseconds kDropPollStep{10};

// The drop rule's waits: the group killed, the leader waited for, then the
// folder removed. What is left of them at the end of the job goes with it.
struct DropLeftovers {
  std::optional<common::os::Child> child;
  std::optional<ProfileFolder> folder;

  void operator()() {
    if (child) {
      child->kill_tree(SIGKILL);
      const auto deadline = std::chrono::steady_clock::now() + kDropExitWait;
      while (!child->try_wait() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kDropPollStep);
      }
      if (child->try_wait()) {
        const BrowserLeftovers leftovers = reap_exited_leader(child);
        reap_group_leftovers_blocking(leftovers);
        reap_adopted_leftovers_apart(leftovers, nullptr);  // already on the pool
      }
    }
    if (folder) (void)folder->remove();
    folder.reset();
  }
};

}  // namespace

BrowserLeftovers reap_exited_leader(std::optional<common::os::Child>& child) {
  // Read while the leader is unreaped: its pid is still its own.
  BrowserLeftovers leftovers{child->id(), common::os::process_start_time(child->id())};
  child.reset();
  return leftovers;
}

bool reap_group_leftovers(const BrowserLeftovers& leftovers) {
  return common::os::reap_orphaned_members(leftovers.group);
}

bool reap_adopted_leftovers(const BrowserLeftovers& leftovers) {
  return !leftovers.started || common::os::reap_adopted_orphans(*leftovers.started) == 0;
}

namespace {

template <class Reap>
void reap_within_bound(const BrowserLeftovers& leftovers, Reap reap) {
  const auto deadline = std::chrono::steady_clock::now() + kLeftoverReapBound;
  while (!reap(leftovers) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kLeftoverReapStep);
  }
}

}  // namespace

void reap_group_leftovers_blocking(const BrowserLeftovers& leftovers) {
  reap_within_bound(leftovers, reap_group_leftovers);
}

void reap_adopted_leftovers_apart(const BrowserLeftovers& leftovers, common::async::BlockingPool* pool) {
  if (reap_adopted_leftovers(leftovers)) return;
  if (pool == nullptr) {
    reap_within_bound(leftovers, reap_adopted_leftovers);
    return;
  }
  pool->post([leftovers] { reap_within_bound(leftovers, reap_adopted_leftovers); });
}

OwnedBrowser::OwnedBrowser(common::async::BlockingPool* pool) : pool_(pool) {}

void release_controller_tasks(BackgroundTasks& tasks) {
  tasks.token.cancel();
  for (TaskHandle& task : take_controller_tasks(tasks)) task.abort();
}

OwnedBrowser::~OwnedBrowser() {
  release_controller_tasks(background_tasks);
  if (stderr_drain_task) stderr_drain_task->abort();
  stderr_drain_task.reset();
  if (stderr_drain_token) stderr_drain_token->cancel();
  stderr_drain_token.reset();
  if (handler_task) handler_task->abort();
  handler_task.reset();
  if (!child && !profile_folder) return;
  DropLeftovers leftovers{std::exchange(child, std::nullopt), std::exchange(profile_folder, std::nullopt)};
  if (pool_ == nullptr) {
    leftovers();
    return;
  }
  // A pool that stops first drops the job unrun: the child's own drop then
  // kills and reaps it, and the folder's removes it.
  pool_->post(std::move(leftovers));
}

}  // namespace brackmoor::browser
