// The cross-process lock every writer of a repository holds for its whole
// run: flock on a freshly opened "writer.lock", so a second holder waits even
// in the same thread, and a holder that dies releases it with its fd.
#pragma once

#include <expected>

#include "common/os/files.h"
#include "local-git/repository/local_repository.h"
#include "local-git/store/local_git_error.h"

namespace brackmoor::local_git {

/// The exclusive lock on "writer.lock"; dropping it unlocks and closes the file.
class WriterLock {
 public:
  /// A lock held through `fd`.
  explicit WriterLock(common::os::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  common::os::UniqueFd fd_;  // closing it releases the flock
};

/// Waits until this caller holds the repository's writer lock (no time-out).
std::expected<WriterLock, LocalGitError> lock_writer(const LocalRepository& repository);

}  // namespace brackmoor::local_git
