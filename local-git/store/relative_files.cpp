// Linux form of the handle-relative layer: openat with O_NOFOLLOW on one
// name at a time (for one name the same as openat2's RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS), fstat checks after every open, and writes through
// common::os::write_file_at. Directory fds are O_RDONLY, not O_PATH, since
// they are fsynced.
#include "local-git/store/relative_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace brackmoor::local_git {

namespace {
namespace os = common::os;

constexpr std::string_view kUnsafeComponentText = "unsafe repository path component";
constexpr std::string_view kNotRealDirectoryText =
    "repository path contains a reparse point or non-directory";
constexpr std::string_view kNotRegularFileText = "repository object/ref path is not a regular file";
constexpr std::string_view kReadLimitText = "repository file {} exceeds the read limit";
constexpr std::string_view kEmptyRepositoryPathText = "repository path cannot be empty";
constexpr std::string_view kParentTraversalText = "repository path cannot contain parent traversal";
// Shared by next_temporary_name and is_store_temporary_name. With a changed prefix, files left by
// earlier writers would no longer be recognised as temporary.
constexpr std::string_view kTemporaryPrefix = ".brackmoor-tmp-";
constexpr std::string_view kWriteStep = "write history object";
constexpr std::string_view kFlushStep = "flush history object";
constexpr std::string_view kRenameStep = "rename history object";
constexpr std::string_view kFlushRenamedStep = "flush renamed history object";
// Bounds the retries when a temporary name is taken, which can happen when a process id comes
// round again and old files are still there.
constexpr int kTemporaryNameAttempts = 32;
// Git's own lock naming: "main" is locked by "main.lock", so git and this store meet at the same
// name.
constexpr std::string_view kLockSuffix = ".lock";
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Shared by all threads of the process. The process id in the name keeps processes apart, this
// counter keeps calls apart.
std::atomic<std::uint64_t> temporary_sequence{1};

// Has to run before any other call that could change errno.
LocalGitError last_io_error() { return LocalGitError::io_error(os::last_error()); }

LocalGitError not_real_directory() {
  return LocalGitError::invalid_input(std::string(kNotRealDirectoryText));
}

LocalGitError not_regular_file() {
  return LocalGitError::invalid_input(std::string(kNotRegularFileText));
}

// A folder open failed with `error`: ENOTDIR (or ELOOP) may mean a link,
// which O_DIRECTORY|O_NOFOLLOW reports as ENOTDIR; a file stays ENOTDIR.
LocalGitError directory_open_error(int dir_fd, const std::string& name, int error) {
  // The errno alone cannot tell a link from a plain file, so the entry is looked at once more. If
  // that look fails or finds no link, the caller gets the original error.
  if (error == ENOTDIR || error == ELOOP) {
    auto kind = os::entry_kind_at(dir_fd, name);
    if (kind && *kind == os::EntryKind::Symlink) return not_real_directory();
  }
  return LocalGitError::io_error(os::error_of(error));
}

// A file open failed with `error`: a link is ELOOP, a socket ENXIO; anything
// that is no regular file and no folder is refused by name, not by errno.
LocalGitError file_open_error(int dir_fd, const std::string& name, int error) {
  if (error == ELOOP) return not_regular_file();
  // ENOENT and EISDIR already say what is there, so they keep their errno without a second look.
  // For the rest the entry's kind decides: a regular file that may not be read, for instance,
  // still comes back with its own errno.
  if (error != ENOENT && error != EISDIR) {
    auto kind = os::entry_kind_at(dir_fd, name);
    if (kind && (*kind == os::EntryKind::Symlink || *kind == os::EntryKind::Other)) {
      return not_regular_file();
    }
  }
  return LocalGitError::io_error(os::error_of(error));
}

// Looks at the open descriptor, so the answer holds for the file that will be read, whatever the
// name leads to by then. A folder opens read-only without complaint, so it has to be turned away
// here, as EISDIR.
std::expected<void, LocalGitError> require_regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_io_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(LocalGitError::io_error(os::error_of(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file());
  return {};
}

// What stands under `name` before it is written or removed: a folder or
// anything but a regular file is refused before anything changes.
enum class ProbedName { Missing, Regular };

// Looks at the name itself without following a link, so a link is refused rather than written
// through. The answer is a snapshot that another process may outdate at once, which is why
// write_named_file still handles EEXIST and remove_file_at still handles ENOENT.
std::expected<ProbedName, LocalGitError> probe_name(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ProbedName::Missing;
    return std::unexpected(last_io_error());
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(LocalGitError::io_error(os::error_of(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file());
  return ProbedName::Regular;
}

// A failed Create keeps the bare system text, while the later steps gain their name in front. The
// errno is kept in each case.
LocalGitError write_step_error(const os::WriteAtError& failure) {
  LocalGitError error = LocalGitError::io_error(failure.error);
  switch (failure.step) {
    case os::WriteAtStep::Create: return error;
    case os::WriteAtStep::Write: return io_error_context(kWriteStep, error);
    case os::WriteAtStep::Flush: return io_error_context(kFlushStep, error);
    case os::WriteAtStep::Publish: return io_error_context(kRenameStep, error);
    case os::WriteAtStep::FlushFolder: return io_error_context(kFlushRenamedStep, error);
  }
  return error;
}

// How write_named_file treats the name and the bytes. Callers set only what differs from these
// defaults.
struct NamedWrite {
  mode_t mode = 0600;
  // When false, a taken name is left alone and reported as NameTaken, which is an outcome and not
  // an error.
  bool replace = true;
  bool flush = true;
};

std::expected<PublishOutcome, LocalGitError> write_named_file(int dir_fd, std::string_view name,
                                                              std::string_view bytes,
                                                              const NamedWrite& how) {
  if (auto checked = check_repository_component(name); !checked) {
    return std::unexpected(checked.error());
  }
  const std::string target(name);
  auto probed = probe_name(dir_fd, target);
  if (!probed) return std::unexpected(probed.error());
  // Saves writing a file that could not be published. The name can still be taken after this
  // point, which the EEXIST case below catches.
  if (!how.replace && *probed == ProbedName::Regular) return PublishOutcome::NameTaken;

  os::WriteAtOptions options;
  options.mode = how.mode;
  // A function rather than a fixed name, so that a new attempt can draw a fresh one.
  options.temp_name = next_temporary_name;
  options.attempts = kTemporaryNameAttempts;
  options.replace = how.replace;
  options.flush = how.flush;
  auto written = os::write_file_at(dir_fd, target, bytes, options);
  if (written) return PublishOutcome::Written;
  const os::WriteAtError& failure = written.error();
  // Only EEXIST from the Publish step means that the target is taken. The same errno from Create
  // concerns a temporary name and stays an error.
  if (!how.replace && failure.step == os::WriteAtStep::Publish && failure.error.value() == EEXIST) {
    return PublishOutcome::NameTaken;
  }
  return std::unexpected(write_step_error(failure));
}

// The names of a lock through a claim: both must be store names.
std::expected<void, LocalGitError> check_lock_names(const std::string& lock_name, const LockClaim& claim) {
  // The lock name is five bytes longer than its target, so a target of 250 bytes still fits the
  // limit of 255, while one of 251 is refused here.
  if (auto checked = check_repository_component(lock_name); !checked) return checked;
  return check_repository_component(claim.name);
}

// Device and inode together identify a file. Two hard links to one file compare equal, which is
// what ties a lock to its claim.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes `name` only while it is still the file `ours`.
void unlink_if_same(int dir_fd, const std::string& name, const struct stat& ours) {
  // Reports nothing back, since it runs while a result or an error is already on its way to the
  // caller.
  struct stat now {};
  if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, ours)) {
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

// A claim that is still there was left by a writer of this store that died
// (the caller holds the writer lock): its lock goes when it is still the
// claimed file, then the claim. A lock of git's is another file and stays.
std::expected<void, LocalGitError> clear_dead_claim(int dir_fd, const std::string& lock_name,
                                                    const LockClaim& claim) {
  struct stat mark {};
  if (::fstatat(claim.dir_fd, claim.name.c_str(), &mark, AT_SYMLINK_NOFOLLOW) != 0) {
    // Without a claim there is no dead writer to clean up after, so the lock is not even looked
    // at; if there is one, it belongs to someone else.
    if (errno == ENOENT) return {};
    return std::unexpected(last_io_error());
  }
  if (!S_ISREG(mark.st_mode)) return std::unexpected(not_regular_file());
  struct stat lock {};
  if (::fstatat(dir_fd, lock_name.c_str(), &lock, AT_SYMLINK_NOFOLLOW) == 0) {
    if (same_file(lock, mark) && ::unlinkat(dir_fd, lock_name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(last_io_error());
    }
  } else if (errno != ENOENT) {
    return std::unexpected(last_io_error());
  }
  // The claim goes last. A crash between the two removals then leaves it in place and the next
  // writer can start over; the other way round, the lock would have lost the mark that shows whose
  // it is.
  if (::unlinkat(claim.dir_fd, claim.name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(last_io_error());
  }
  return {};
}

// A lock taken through a claim: the claim's open file, which the lock names
// too. Dropping it removes the names that are still this file.
struct HeldLock {
  int dir_fd;
  // This and claim refer to the caller's objects, so a HeldLock must not outlive the call that
  // took it.
  const std::string& lock_name;
  const LockClaim& claim;
  UniqueFd fd;
  // Identity of the file behind fd, which the drops compare with what stands under each name.
  struct stat ours;

  void drop() const {
    // Lock before claim, as in clear_dead_claim, so that a crash in between leaves a claim that
    // can still be cleared.
    unlink_if_same(dir_fd, lock_name, ours);
    drop_claim();
  }
  // Enough by itself once a rename has turned the lock into the target. It does nothing if the
  // claim is already gone, as after the fallback without hard links.
  void drop_claim() const { unlink_if_same(claim.dir_fd, claim.name, ours); }
};

// The link's failures that say the file system has no hard links.
bool hard_links_unsupported(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// Makes a new empty claim and links the lock name to it; git's O_EXCL
// create and this link exclude each other. Any failure is one to take the lock.
std::expected<HeldLock, LockedWriteError> take_claimed_lock(int dir_fd, const std::string& lock_name,
                                                            const LockClaim& claim) {
  // at_lock tells the caller that the lock was not obtained, so the target has not been touched.
  auto failed = [](LocalGitError error) {
    return std::unexpected(LockedWriteError{.error = std::move(error), .at_lock = true});
  };
  // A leftover claim would make the O_EXCL create below fail with EEXIST, so it is cleared first.
  if (auto cleared = clear_dead_claim(dir_fd, lock_name, claim); !cleared) return failed(cleared.error());
  UniqueFd fd(::openat(claim.dir_fd, claim.name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failed(last_io_error());
  struct stat ours {};
  if (::fstat(fd.get(), &ours) != 0) {
    // Taken before the unlink can overwrite errno. Without a stat there is no identity to compare,
    // so the claim just made is removed by name.
    LocalGitError error = last_io_error();
    ::unlinkat(claim.dir_fd, claim.name.c_str(), 0);
    return failed(std::move(error));
  }
  if (::fchmod(fd.get(), 0600) != 0) {
    LocalGitError error = last_io_error();
    unlink_if_same(claim.dir_fd, claim.name, ours);
    return failed(std::move(error));
  }
  // linkat fails with EEXIST if the lock name is taken, so this one call both tests and takes the
  // lock. Lock and claim then share an inode, which is how clear_dead_claim recognises the lock
  // later.
  if (::linkat(claim.dir_fd, claim.name.c_str(), dir_fd, lock_name.c_str(), 0) != 0) {
    // unlink_if_same makes system calls of its own, so the errno is saved here and put back before
    // last_io_error reads it.
    const int link_errno = errno;
    unlink_if_same(claim.dir_fd, claim.name, ours);
    if (!hard_links_unsupported(link_errno)) {
      errno = link_errno;
      return failed(last_io_error());
    }
    // A file system without hard links takes git's own lock alone: it still
    // excludes git, though a killed writer's lock then waits for its owner.
    UniqueFd lock(::openat(dir_fd, lock_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return failed(last_io_error());
    struct stat alone {};
    if (::fstat(lock.get(), &alone) != 0) {
      LocalGitError error = last_io_error();
      ::unlinkat(dir_fd, lock_name.c_str(), 0);
      return failed(std::move(error));
    }
    // Carries the stat of the lock file itself, because the claim was another file and is already
    // removed.
    return HeldLock{dir_fd, lock_name, claim, std::move(lock), alone};
  }
  return HeldLock{dir_fd, lock_name, claim, std::move(fd), ours};
}

// All of `bytes` into the held lock, flushed.
std::expected<void, LocalGitError> write_held_lock(const HeldLock& held, std::string_view bytes) {
  // write may take only part of the bytes: if 4 of 10 are written, a rest of 6 goes into the next
  // round. Empty input skips the loop and is still flushed.
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(held.fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error_context(kWriteStep, last_io_error()));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Has to come before the caller's rename; otherwise a crash could leave the target's name on a
  // file that lacks its bytes.
  if (::fsync(held.fd.get()) != 0) return std::unexpected(io_error_context(kFlushStep, last_io_error()));
  return {};
}

}  // namespace

std::string next_temporary_name() {
  // Relaxed order is enough, since the numbers only have to differ. Process 4211 drawing 7 gets
  // ".brackmoor-tmp-4211-7".
  const std::uint64_t sequence = temporary_sequence.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}{}-{}", kTemporaryPrefix, ::getpid(), sequence);
}

std::expected<void, LocalGitError> check_repository_component(std::string_view name) {
  // Without slashes a name is a single step inside its folder, and without "." and ".." that step
  // cannot stay in place or lead out. A NUL would cut the name short at c_str(), so it belongs to
  // the set too; the length 3 is spelled out because a view made from the literal alone would end
  // before that first NUL.
  const bool unsafe = name.empty() || name.size() > 255 || name == "." || name == ".." ||
                      name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos;
  if (unsafe) return std::unexpected(LocalGitError::invalid_input(std::string(kUnsafeComponentText)));
  return {};
}

std::expected<void, LocalGitError> require_directory_handle(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_io_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(not_real_directory());
  return {};
}

std::expected<UniqueFd, LocalGitError> open_directory_at(int dir_fd, std::string_view name,
                                                         bool create) {
  if (auto checked = check_repository_component(name); !checked) {
    return std::unexpected(checked.error());
  }
  const std::string folder(name);
  UniqueFd fd(::openat(dir_fd, folder.c_str(), kDirectoryOpenFlags));
  // Stays false when another process made the folder, which then keeps the mode it has.
  bool created = false;
  if (!fd) {
    const int error = errno;
    if (error != ENOENT || !create) return std::unexpected(directory_open_error(dir_fd, folder, error));
    if (::mkdirat(dir_fd, folder.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      // Someone else making it at the same moment is fine; anything else is not.
      return std::unexpected(last_io_error());
    }
    // mkdirat gives no descriptor, so the folder is opened by name with the same flags; a link put
    // there in between is still refused.
    fd.reset(::openat(dir_fd, folder.c_str(), kDirectoryOpenFlags));
    if (!fd) return std::unexpected(directory_open_error(dir_fd, folder, errno));
  }
  // Exactly 0700 whatever the umask, but only for a folder made here.
  if (created && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(last_io_error());
  if (auto checked = require_directory_handle(fd.get()); !checked) {
    return std::unexpected(checked.error());
  }
  return fd;
}

// There are three results: an error, an empty optional for a file that is missing while create is
// false, and a descriptor that has been checked to be a regular file.
std::expected<std::optional<UniqueFd>, LocalGitError> open_file_at(int dir_fd,
                                                                   std::string_view name,
                                                                   bool create) {
  if (auto checked = check_repository_component(name); !checked) {
    return std::unexpected(checked.error());
  }
  const std::string file(name);
  // O_NONBLOCK: a FIFO under a stored name is answered at once, not waited on.
  const int flags = (create ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::openat(dir_fd, file.c_str(), flags));
  if (!fd) {
    int error = errno;
    if (error != ENOENT) return std::unexpected(file_open_error(dir_fd, file, error));
    if (!create) return std::optional<UniqueFd>();
    // O_EXCL settles who made the file, and only its maker sets the mode. Whoever comes second
    // gets EEXIST and opens the existing file instead.
    fd.reset(::openat(dir_fd, file.c_str(), flags | O_CREAT | O_EXCL, 0600));
    if (fd) {
      if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(last_io_error());
    } else {
      error = errno;
      if (error != EEXIST) return std::unexpected(file_open_error(dir_fd, file, error));
      // Tried once, not in a loop: if the file has vanished again by now, ENOENT goes back as an
      // Io error.
      fd.reset(::openat(dir_fd, file.c_str(), flags));
      if (!fd) return std::unexpected(file_open_error(dir_fd, file, errno));
    }
  }
  if (auto checked = require_regular_file(fd.get()); !checked) {
    return std::unexpected(checked.error());
  }
  return std::optional<UniqueFd>(std::move(fd));
}

std::expected<std::optional<std::string>, LocalGitError> read_file_at(int dir_fd,
                                                                      std::string_view name,
                                                                      std::uint64_t limit) {
  auto opened = open_file_at(dir_fd, name, false);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<std::string>();
  const int fd = (*opened)->get();
  auto too_large = [&] {
    return LocalGitError::limit_exceeded(fmt::format(fmt::runtime(kReadLimitText), name));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_io_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Turns away a file that is already too large before any of it is read or memory is reserved for
  // it.
  if (size > limit) return std::unexpected(too_large());
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  // At most limit + 1 bytes: one more than allowed shows that the file grew.
  const std::uint64_t wanted = limit + 1;
  char buffer[64 * 1024];
  while (bytes.size() < wanted) {
    // With a limit of 100 the first round asks for 101 bytes. If all 101 arrive, the check after
    // the loop refuses the file; exactly 100 pass.
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, wanted - bytes.size()));
    const ssize_t n = ::read(fd, buffer, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_io_error());
    }
    // The end of the file ends the loop, not the size from fstat, which serves only the early
    // check and the reservation.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > limit) return std::unexpected(too_large());
  return std::optional<std::string>(std::move(bytes));
}

// Success means that the name is gone, so a name that was missing from the start counts as
// removed. The folder is not flushed here; remove_through_lock_file does that itself.
std::expected<void, LocalGitError> remove_file_at(int dir_fd, std::string_view name) {
  if (auto checked = check_repository_component(name); !checked) {
    return std::unexpected(checked.error());
  }
  const std::string file(name);
  auto probed = probe_name(dir_fd, file);
  if (!probed) return std::unexpected(probed.error());
  if (*probed == ProbedName::Missing) return {};
  if (::unlinkat(dir_fd, file.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(last_io_error());
  }
  return {};
}

std::expected<void, LocalGitError> replace_file_at(int dir_fd, std::string_view name,
                                                   std::string_view bytes, mode_t mode) {
  // With replace left at true the outcome can only be Written, so it is dropped.
  auto written = write_named_file(dir_fd, name, bytes, {.mode = mode});
  if (!written) return std::unexpected(written.error());
  return {};
}

// Works like replace_file_at but asks for no flush, so a caller must not count on the new content
// surviving a crash.
std::expected<void, LocalGitError> place_file_at(int dir_fd, std::string_view name,
                                                 std::string_view bytes, mode_t mode) {
  auto written = write_named_file(dir_fd, name, bytes, {.mode = mode, .flush = false});
  if (!written) return std::unexpected(written.error());
  return {};
}

// NameTaken can come from the early probe or from the publish step itself; in both cases the
// existing file is unchanged.
std::expected<PublishOutcome, LocalGitError> publish_file_at(int dir_fd, std::string_view name,
                                                             std::string_view bytes, mode_t mode) {
  return write_named_file(dir_fd, name, bytes, {.mode = mode, .replace = false});
}

// Takes the lock through the claim, writes and flushes the new bytes into the lock file itself,
// runs the check while the lock is held and renames the lock onto the target. That rename both
// publishes the content and releases the lock. An error before it leaves the target as it was; an
// error after it carries in_place, because the new content already stands there.
std::expected<void, LockedWriteError> write_through_lock_file(int dir_fd, std::string_view name,
                                                              std::string_view bytes, const LockClaim& claim,
                                                              const LockedWriteCheck& check) {
  auto failed = [](LocalGitError error) { return std::unexpected(LockedWriteError{std::move(error)}); };
  const std::string target(name);
  const std::string lock_name = target + std::string(kLockSuffix);
  if (auto named = check_lock_names(lock_name, claim); !named) return failed(named.error());
  // Refuses a folder or a link under the target before a lock is taken. Missing and Regular both
  // go on, so the file need not exist yet.
  if (auto probed = probe_name(dir_fd, target); !probed) return failed(probed.error());
  auto held = take_claimed_lock(dir_fd, lock_name, claim);
  if (!held) return std::unexpected(std::move(held.error()));
  // The comma runs drop before the error is returned, so a failed write does not leave the lock to
  // block later writers.
  if (auto written = write_held_lock(*held, bytes); !written) return held->drop(), failed(written.error());
  // Runs after the slow write and flush, right before the rename, so that little time passes
  // between the state it saw and the change. An empty check is skipped.
  if (check) {
    if (auto passed = check(); !passed) return held->drop(), failed(passed.error());
  }
  if (::renameat(dir_fd, lock_name.c_str(), dir_fd, target.c_str()) != 0) {
    // Built before drop, whose system calls could overwrite errno.
    LocalGitError error = io_error_context(kRenameStep, last_io_error());
    return held->drop(), failed(std::move(error));
  }
  // Makes the rename itself last. The result and its errno are kept aside, so that the claim is
  // dropped whether or not the flush worked.
  const int flushed = ::fsync(dir_fd);
  const int flush_error = errno;
  // Only the claim is left to remove: the lock name went away with the rename and may already
  // belong to the next writer.
  held->drop_claim();
  if (flushed != 0) {
    LockedWriteError error{io_error_context(kFlushRenamedStep, LocalGitError::io_error(os::error_of(flush_error)))};
    error.in_place = true;
    return std::unexpected(std::move(error));
  }
  return {};
}

// Takes the same lock as a write, so the two exclude each other. The lock file stays empty and is
// not renamed here, so it has to be dropped at the end whatever the result.
std::expected<void, LocalGitError> remove_through_lock_file(int dir_fd, std::string_view name,
                                                            const LockClaim& claim, const LockedWriteCheck& check) {
  const std::string lock_name = std::string(name) + std::string(kLockSuffix);
  if (auto named = check_lock_names(lock_name, claim); !named) return named;
  auto held = take_claimed_lock(dir_fd, lock_name, claim);
  if (!held) return std::unexpected(std::move(held.error().error));
  // The steps sit in a lambda so that their early returns still pass through the drop below.
  auto result = [&]() -> std::expected<void, LocalGitError> {
    if (check) {
      if (auto passed = check(); !passed) return std::unexpected(passed.error());
    }
    if (auto removed = remove_file_at(dir_fd, name); !removed) return removed;
    if (::fsync(dir_fd) != 0) return std::unexpected(io_error_context(kFlushRenamedStep, last_io_error()));
    return {};
  }();
  held->drop();
  return result;
}

// Leaves a written but not yet durable file under a temporary name. The descriptor stays open in
// the result for settle_staged_file or flush_staged_file, and the key records which file it is for
// the later rename or removal.
std::expected<StagedFile, LocalGitError> stage_file_at(int dir_fd, std::string_view bytes, mode_t mode) {
  StagedFile file;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !file.fd; ++attempt) {
    file.temp_name = next_temporary_name();
    file.fd.reset(::openat(dir_fd, file.temp_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
    // EEXIST only means that the name is taken and draws the next one; other errors would not go
    // away with a new name.
    if (!file.fd && errno != EEXIST) return std::unexpected(last_io_error());
  }
  if (!file.fd) return std::unexpected(LocalGitError::io_error(os::error_of(EEXIST)));
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return std::unexpected(last_io_error());
  file.key = os::object_key_of(st);
  // From here on the file exists and its key is known, so a failure removes it again.
  auto failed = [&](LocalGitError error) {
    discard_staged_file(dir_fd, file);
    return std::unexpected(std::move(error));
  };
  // Exactly `mode` whatever the umask.
  if ((st.st_mode & 07777) != mode && ::fchmod(file.fd.get(), mode) != 0) return failed(last_io_error());
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(file.fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(io_error_context(kWriteStep, last_io_error()));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Only a start: settle_staged_file waits for it, by when most of the
  // batch's files have long been written.
  (void)::sync_file_range(file.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return file;
}

// Waits for the data that stage_file_at began to write out, then closes the descriptor, so a large
// batch does not hold one per object. sync_file_range covers neither the metadata nor the disk's
// cache, so a settled file still needs flush_settled_files before it gets its name.
std::expected<void, LocalGitError> settle_staged_file(StagedFile& file) {
  constexpr unsigned kWrittenOut = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  int settled = ::sync_file_range(file.fd.get(), 0, 0, kWrittenOut);
  while (settled != 0 && errno == EINTR) settled = ::sync_file_range(file.fd.get(), 0, 0, kWrittenOut);
  // A file system that cannot write a range out gets the whole flush.
  if (settled != 0 && (errno == EINVAL || errno == ENOSYS || errno == ESPIPE)) settled = ::fsync(file.fd.get());
  if (settled != 0) return std::unexpected(io_error_context(kFlushStep, last_io_error()));
  file.fd.reset();
  return {};
}

// For an object that goes alone: one fsync covers data and metadata, so neither settling nor a
// marker file is needed.
std::expected<void, LocalGitError> flush_staged_file(StagedFile& file) {
  int flushed = ::fsync(file.fd.get());
  while (flushed != 0 && errno == EINTR) flushed = ::fsync(file.fd.get());
  if (flushed != 0) return std::unexpected(io_error_context(kFlushStep, last_io_error()));
  file.fd.reset();
  return {};
}

std::expected<void, LocalGitError> flush_settled_files(int dir_fd) {
  // The marker is an empty file that exists only to be flushed. The files of the batch must be
  // settled before this, since nothing here waits for them.
  auto marker = stage_file_at(dir_fd, {}, 0600);
  if (!marker) return std::unexpected(io_error_context(kFlushStep, marker.error()));
  const int flushed = ::fsync(marker->fd.get());
  // Saved because removing the marker could change errno, and the marker goes whether or not the
  // flush worked.
  const int flush_error = errno;
  discard_staged_file(dir_fd, *marker);
  if (flushed != 0)
    return std::unexpected(io_error_context(kFlushStep, LocalGitError::io_error(os::error_of(flush_error))));
  return {};
}

// On NameTaken the temporary file stays, so that the caller can compare it with the file that
// holds the name; discarding it is then the caller's task.
std::expected<PublishOutcome, LocalGitError> name_staged_file(int from_fd, const StagedFile& file, int to_fd,
                                                              std::string_view name) {
  if (auto checked = check_repository_component(name); !checked) return std::unexpected(checked.error());
  const std::string target(name);
  auto renamed = [&](LocalGitError error) { return std::unexpected(io_error_context(kRenameStep, std::move(error))); };
  // Whatever has taken the temporary name since is not renamed in its place.
  struct stat st {};
  if (::fstatat(from_fd, file.temp_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return renamed(last_io_error());
  if (os::object_key_of(st) != file.key) return renamed(LocalGitError::io_error(os::error_of(ENOENT)));
  // Test and rename are one step here, so an object that appears under the name in the meantime is
  // not overwritten.
  if (::renameat2(from_fd, file.temp_name.c_str(), to_fd, target.c_str(), RENAME_NOREPLACE) == 0) {
    return PublishOutcome::Written;
  }
  if (errno == EEXIST) return PublishOutcome::NameTaken;
  // EINVAL and ENOSYS say that the flag or the call is not supported, and lead on to the link;
  // other errors are final.
  if (errno != EINVAL && errno != ENOSYS) return renamed(last_io_error());
  // Without RENAME_NOREPLACE a link refuses a taken name just as well.
  if (::linkat(from_fd, file.temp_name.c_str(), to_fd, target.c_str(), 0) != 0) {
    if (errno == EEXIST) return PublishOutcome::NameTaken;
    return renamed(last_io_error());
  }
  // The link has given the file two names; removing the temporary one leaves the same state as a
  // rename.
  discard_staged_file(from_fd, file);
  return PublishOutcome::Written;
}

void discard_staged_file(int dir_fd, const StagedFile& file) noexcept {
  // ObjectBatch empties the name once the object has its real one, which turns a later discard
  // into a no-op.
  if (file.temp_name.empty()) return;
  (void)os::remove_if_key(dir_fd, file.temp_name, file.key);
}

bool is_store_temporary_name(std::string_view name) { return name.starts_with(kTemporaryPrefix); }

// Works on the text alone and does not touch the path itself. With a current folder of "/srv",
// "repo" becomes "/srv/repo". Doubled slashes and "." parts stay in the result;
// open_directory_path skips them.
std::expected<std::string, LocalGitError> validate_repository_path(std::string_view path) {
  if (path.empty()) {
    return std::unexpected(LocalGitError::invalid_input(std::string(kEmptyRepositoryPathText)));
  }
  std::string absolute;
  if (path.front() != '/') {
    std::error_code error;
    const auto current = std::filesystem::current_path(error);
    if (error) return std::unexpected(LocalGitError::io_error(error));
    absolute = current.string();
    // At the root the current folder already ends in a slash, so none is added.
    if (absolute.empty() || absolute.back() != '/') absolute += '/';
  }
  absolute += path;
  std::string_view rest(absolute);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    // Compared as a whole component: "a/../b" is refused, while "a..b" passes.
    if (component == "..") {
      return std::unexpected(LocalGitError::invalid_input(std::string(kParentTraversalText)));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return absolute;
}

// Walks down from the root one component at a time through open_directory_at, so a link anywhere
// along the path is refused, not just at its end. Missing folders are made on the way, with mode
// 0700; if a later step fails, those already made stay.
std::expected<UniqueFd, LocalGitError> open_directory_path(std::string_view path) {
  auto absolute = validate_repository_path(path);
  if (!absolute) return std::unexpected(absolute.error());
  UniqueFd current(::open("/", kDirectoryOpenFlags));
  if (!current) return std::unexpected(last_io_error());
  if (auto checked = require_directory_handle(current.get()); !checked) {
    return std::unexpected(checked.error());
  }
  std::string_view rest(*absolute);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // For the path "/" this skips the only component, and the root itself is returned.
    if (component.empty() || component == ".") continue;
    auto child = open_directory_at(current.get(), component, true);
    if (!child) return std::unexpected(child.error());
    // The child becomes the folder that the next component is looked up in.
    current = std::move(*child);
  }
  return current;
}

}  // namespace brackmoor::local_git
