/*
 * Writers on one root meet at a shared entry that pairs a busy flag with a condition variable. The
 * lock call fetches the entry from a process-wide table, waits until the flag is false, sets it
 * and hands the entry to a guard; releasing the guard clears the flag and wakes one waiter. The
 * table keeps weak pointers, so an entry lives only while a guard or waiter shares it.
 */
#include "files/paths/write_lock.h"

#include "common/async/guarded.h"

#include <chrono>
#include <condition_variable>
#include <map>

namespace brackmoor::files {

struct ProjectWriteGuard::Entry {
  common::async::Guarded<bool> busy{false};
  std::condition_variable released;  ///< with `busy`: the holder let go
};

namespace {

constexpr auto kWriteLockPoll = std::chrono::milliseconds(20);

/// fs::path orders and compares by whole components.
using WriteLockTable =
    common::async::Guarded<std::map<std::filesystem::path, std::weak_ptr<ProjectWriteGuard::Entry>>>;

WriteLockTable& write_lock_table() {
  static WriteLockTable table;
  return table;
}

std::shared_ptr<ProjectWriteGuard::Entry> write_lock_entry(const std::filesystem::path& root) {
  auto entries = write_lock_table().lock();
  // Drops entries nobody holds any more, so the table does not keep every root ever locked. Lookup
  // and creation stay under one table lock; otherwise two callers could get separate entries for
  // one root.
  std::erase_if(*entries, [](const auto& item) { return item.second.expired(); });
  auto& slot = (*entries)[root];
  auto entry = slot.lock();
  if (!entry) {
    entry = std::make_shared<ProjectWriteGuard::Entry>();
    slot = entry;
  }
  return entry;
}

}  // namespace

ProjectWriteGuard::ProjectWriteGuard(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}

ProjectWriteGuard& ProjectWriteGuard::operator=(ProjectWriteGuard&& other) noexcept {
  if (this != &other) {
    // The root held so far is let go first; overwriting entry_ alone would leave its flag true and
    // its waiters stuck.
    release();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

ProjectWriteGuard::~ProjectWriteGuard() { release(); }

void ProjectWriteGuard::release() noexcept {
  // A moved-from guard has a null entry_ and must not clear the flag that now belongs to its new
  // owner.
  if (!entry_) return;
  *entry_->busy.lock_even_if_poisoned() = false;
  entry_->released.notify_one();
  entry_.reset();
}

std::expected<ProjectWriteGuard, FileError> lock_project_writes(const std::filesystem::path& root,
                                                                const CancelCheck& cancel) {
  auto entry = write_lock_entry(root);
  {
    auto busy = entry->busy.lock();
    while (*busy) {
      if (auto stop = check_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));
      (void)busy.wait_for(entry->released, kWriteLockPoll, [](bool now) { return !now; });
    }
    *busy = true;
  }
  return ProjectWriteGuard(std::move(entry));
}

}  // namespace brackmoor::files
