/*
 * Prepares the folders an update writes into and serialises writers through a lock on one file.
 * ensure_update_storage walks from the data folder downwards, so each parent is checked before its
 * children. Both public lock calls share lock_writer_file and differ only in whether they wait.
 * The storage folder must exist before locking, since opening the lock file creates the file but
 * not its parents.
 */
#include "updates/update_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>

#include "updates/real_directory.h"
#include "updates/update_runtime.h"

namespace brackmoor::updates {

namespace update_storage_layout {

constexpr std::string_view kInvalidWriterLock = "invalid writer lock file";
constexpr std::array<std::string_view, 5> kStorageFolders{"staging", "releases", "staged",
                                                          "backups", "downloads"};

}  // namespace update_storage_layout

std::expected<void, UpdateError> ensure_update_storage(const UpdateRuntime& runtime) {
  namespace layout = update_storage_layout;
  auto data = ensure_directory_ancestors(runtime.data_folder);
  if (!data) return std::unexpected(data.error());
  if (auto ok = check_update_storage_dir(*data / "code-updates"); !ok) return ok;
  // Only the last component of the stored path is used, such as "native", and it is joined to the
  // data path just returned. The folders created therefore lie under the directory checked above.
  const std::filesystem::path storage =
      *data / "code-updates" / runtime.update_storage_folder.filename();
  if (auto ok = check_update_storage_dir(storage); !ok) return ok;
  for (std::string_view folder : layout::kStorageFolders) {
    if (auto ok = check_update_storage_dir(storage / folder); !ok) return ok;
  }
  return {};
}

namespace {

// Opens the lock file and takes its exclusive flock, waiting for it or not:
// none when `wait` is false and another writer holds it.
std::expected<std::optional<WriterLock>, UpdateError> lock_writer_file(
    const std::filesystem::path& update_storage_folder, bool wait) {
  namespace layout = update_storage_layout;
  const std::filesystem::path path = update_storage_folder / kWriterLockName;
  // Close-on-exec: an engine started while the shell holds the lock must
  // never inherit it.
  common::os::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    // errno is saved at once because later calls may overwrite it.
    const int error = errno;
    // A link (O_NOFOLLOW) or a folder (O_RDWR) at the name.
    if (error == ELOOP || error == EISDIR) {
      return std::unexpected(UpdateError::invalid_metadata(std::string(layout::kInvalidWriterLock)));
    }
    return std::unexpected(UpdateError::io_errno(error));
  }
  // Some special files, such as devices, can pass the open, so the type is tested too. fstat reads
  // the opened descriptor, not the path, so the file tested is the one locked below.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(UpdateError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(UpdateError::invalid_metadata(std::string(layout::kInvalidWriterLock)));
  }
  // A signal can interrupt flock before the lock is granted; EINTR therefore retries instead of
  // failing the update.
  int locked = 0;
  do {
    locked = ::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Contention is a normal result here, not an error: the caller gets a successful expected
    // holding an empty optional.
    if (!wait && errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(UpdateError::io_errno(errno));
  }
  return WriterLock(std::move(fd));
}

}  // namespace

std::expected<WriterLock, UpdateError> take_writer_lock(
    const std::filesystem::path& update_storage_folder) {
  auto locked = lock_writer_file(update_storage_folder, true);
  if (!locked) return std::unexpected(locked.error());
  // The second dereference relies on the empty optional being returned only when wait is false. A
  // caller already holding the lock must not call this again: each call opens the file anew, so
  // flock would wait on the caller's own lock.
  return std::move(**locked);
}

std::expected<std::optional<WriterLock>, UpdateError> try_writer_lock(
    const std::filesystem::path& update_storage_folder) {
  return lock_writer_file(update_storage_folder, false);
}

}  // namespace brackmoor::updates
