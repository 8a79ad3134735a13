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
constexpr std::chrono::seconds kOrphanReapBound{1};

// The drop rule's waits: the group killed, the leader waited for, then the
// folder removed. What is left of them at the end of the job goes with it.
struct DropLeftovers {
  std::optional<common::os::Child> child;
  std::optional<ProfileFolder> folder;

  void operator()() {
    if (child) {
      const pid_t group = child->id();
      child->kill_tree(SIGKILL);
      const auto deadline = std::chrono::steady_clock::now() + kDropExitWait;
      while (!child->try_wait() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kDropPollStep);
      }
      if (child->try_wait()) {
        child.reset();
        reap_group_members_blocking(group);
      }
    }
    if (folder) (void)folder->remove();
    folder.reset();
  }
};

}  // namespace

void reap_group_members_blocking(pid_t group) {
  const auto deadline = std::chrono::steady_clock::now() + kOrphanReapBound;
  while (!common::os::reap_orphaned_members(group) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kDropPollStep);
  }
}

OwnedBrowser::OwnedBrowser(common::async::BlockingPool* pool) : pool_(pool) {}

OwnedBrowser::~OwnedBrowser() {
  background_tasks.token.cancel();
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
