#include "local-git/repository/writer_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "local-git/store/relative_files.h"

namespace brackmoor::local_git {

namespace writer_lock_detail {
constexpr std::string_view kWriterLockName = "writer.lock";
}  // namespace writer_lock_detail

std::expected<WriterLock, LocalGitError> lock_writer(const LocalRepository& repository) {
  auto opened = open_file_at(repository.repository_fd(), writer_lock_detail::kWriterLockName, true);
  if (!opened) return std::unexpected(opened.error());
  common::os::UniqueFd fd = std::move(**opened);
  // A whole-file lock per open file description: a second open in this very
  // thread waits too, which keeps the lock from being re-entered.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(LocalGitError::io_error(common::os::last_error()));
  }
  return WriterLock(std::move(fd));
}

}  // namespace brackmoor::local_git
