// The per-project write lock: every write, edit and restore on one project
// root runs alone, across all chats and tool calls of the process, and a
// waiter whose chat is stopped gives up within about 20 milliseconds.
#pragma once

#include "files/access/file_error.h"
#include "files/access/read_limited.h"

#include <expected>
#include <filesystem>
#include <memory>

namespace brackmoor::files {

/// Holds the write lock of one project root; dropping it lets the next writer in.
class ProjectWriteGuard {
 public:
  struct Entry;
  /// Takes over a held entry; used by lock_project_writes.
  explicit ProjectWriteGuard(std::shared_ptr<Entry> entry);
  ProjectWriteGuard(ProjectWriteGuard&&) noexcept = default;
  ProjectWriteGuard& operator=(ProjectWriteGuard&& other) noexcept;
  ProjectWriteGuard(const ProjectWriteGuard&) = delete;
  ProjectWriteGuard& operator=(const ProjectWriteGuard&) = delete;
  ~ProjectWriteGuard();

 private:
  void release() noexcept;
  std::shared_ptr<Entry> entry_;
};

/// Waits for the write lock of `root` (a canonical project root, compared by
/// whole components), asking `cancel` at least every 20 milliseconds; a stop
/// gives "Operation was cancelled." (Cancelled).
std::expected<ProjectWriteGuard, FileError> lock_project_writes(const std::filesystem::path& root,
                                                                const CancelCheck& cancel);

}  // namespace brackmoor::files
