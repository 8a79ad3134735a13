// Handle-relative file operations: every stored file or folder is opened by
// one name relative to an opened folder, links are refused at every step,
// and files are published through a temporary file in the same folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/os/files.h"
#include "common/os/owned_file.h"
#include "local-git/store/local_git_error.h"

namespace brackmoor::local_git {

using common::os::UniqueFd;

/// What a publishing write found under the name.
enum class PublishOutcome {
  Written,    ///< the new file is in place
  NameTaken,  ///< something already held the name; it was left as it was
};

/// One name of the store: 1 to 255 bytes, no NUL, "/" or "\", not "." or "..".
std::expected<void, LocalGitError> check_repository_component(std::string_view name);

/// Opens (and with `create`, makes, mode 0700) the folder `name` in `dir_fd`.
std::expected<UniqueFd, LocalGitError> open_directory_at(int dir_fd, std::string_view name,
                                                         bool create);

/// Opens the regular file `name` in `dir_fd`: for reading, or with `create`
/// for reading and writing, made 0600 when missing. None when it is missing
/// and `create` is clear.
std::expected<std::optional<UniqueFd>, LocalGitError> open_file_at(int dir_fd,
                                                                   std::string_view name,
                                                                   bool create);

/// The whole regular file `name` of at most `limit` bytes; none when missing.
std::expected<std::optional<std::string>, LocalGitError> read_file_at(int dir_fd,
                                                                      std::string_view name,
                                                                      std::uint64_t limit);

/// Checks that an fd obtained elsewhere is a real folder.
std::expected<void, LocalGitError> require_directory_handle(int fd);

/// Removes the regular file `name`; a missing name is success.
std::expected<void, LocalGitError> remove_file_at(int dir_fd, std::string_view name);

/// Creates or atomically replaces `name` with `bytes`, with exactly `mode`.
std::expected<void, LocalGitError> replace_file_at(int dir_fd, std::string_view name,
                                                   std::string_view bytes, mode_t mode = 0600);

/// Writes `name` like replace_file_at without flushing the file or the
/// folder: for many files made durable at once by one syncfs.
std::expected<void, LocalGitError> place_file_at(int dir_fd, std::string_view name,
                                                 std::string_view bytes, mode_t mode);

/// Called while a lock file is held, before it replaces its target.
using LockedWriteCheck = std::function<std::expected<void, LocalGitError>()>;

/// The store's mark on a lock file it takes: a file of another folder of
/// the store (git reads no such name) that is a second name of the lock
/// while the store holds it. Callers hold the writer lock, so a lock that
/// still carries the mark was left by a writer that died and is cleared;
/// one without it is git's and is never touched.
struct LockClaim {
  int dir_fd = -1;   ///< the folder of the mark
  std::string name;  ///< its name there
};

/// Why a write through a lock file failed.
struct LockedWriteError {
  LocalGitError error;    ///< the failure
  bool at_lock = false;   ///< the lock file could not be made (another writer holds it)
  bool in_place = false;  ///< the new content replaced the target; only the folder flush failed
};

/// Replaces `name` the way git does, taking "<name>.lock" as a second name
/// of a new claim: a lock the store left when it died is cleared first, the
/// lock is linked exclusively (one that is there means git holds it: Io
/// "already exists", nothing changed), written and flushed, `check` runs
/// while it is held (a refusal removes the lock and is returned), then it is
/// renamed onto `name`, the folder flushed and the claim removed.
std::expected<void, LockedWriteError> write_through_lock_file(int dir_fd, std::string_view name,
                                                              std::string_view bytes,
                                                              const LockClaim& claim,
                                                              const LockedWriteCheck& check = {});

/// Removes `name` under its lock file the same way: the lock is taken
/// through the claim, `check` runs while it is held, the name is unlinked,
/// the folder flushed and the lock and the claim removed.
std::expected<void, LocalGitError> remove_through_lock_file(int dir_fd, std::string_view name,
                                                            const LockClaim& claim,
                                                            const LockedWriteCheck& check = {});

/// Writes `name` like replace_file_at but never replaces: a name that
/// exists before or appears meanwhile is left as it is (NameTaken).
std::expected<PublishOutcome, LocalGitError> publish_file_at(int dir_fd, std::string_view name,
                                                             std::string_view bytes,
                                                             mode_t mode = 0600);

/// A file written under a temporary name of a folder for a batch of files
/// made durable together: its writeback started, neither flushed nor named.
struct StagedFile {
  std::string temp_name;     ///< its name in the folder it was staged in; empty once named
  common::os::ObjectKey key; ///< which file it is, told from whatever takes the name later
  UniqueFd fd;               ///< open until its writeback is waited for
};

/// Creates a new file under a temporary name in `dir_fd` with exactly
/// `mode`, writes `bytes` and starts their writeback without waiting.
std::expected<StagedFile, LocalGitError> stage_file_at(int dir_fd, std::string_view bytes, mode_t mode = 0600);

/// Waits until the staged file's bytes are written to the disk (not yet
/// flushed from its cache) and closes it.
std::expected<void, LocalGitError> settle_staged_file(StagedFile& file);

/// Flushes the staged file itself, its data and its records, and closes it.
std::expected<void, LocalGitError> flush_staged_file(StagedFile& file);

/// One flush of the disk's cache through a new empty file in `dir_fd`,
/// made after every settled file was written, so that its flush carries
/// their data and the records of their blocks; the file is removed again.
std::expected<void, LocalGitError> flush_settled_files(int dir_fd);

/// Renames the staged file from `from_fd` to `name` in `to_fd`, never over
/// a name that is taken (NameTaken: the staged file is left as it was).
std::expected<PublishOutcome, LocalGitError> name_staged_file(int from_fd, const StagedFile& file, int to_fd,
                                                              std::string_view name);

/// Removes the staged file's temporary name while it is still that file
/// (nothing once it was named).
void discard_staged_file(int dir_fd, const StagedFile& file) noexcept;

/// True for the names next_temporary_name gives.
bool is_store_temporary_name(std::string_view name);

/// The repository path made absolute (joined onto the current folder when
/// relative), refusing an empty path and any "..".
std::expected<std::string, LocalGitError> validate_repository_path(std::string_view path);

/// Opens the folder at `path`, walked from "/" one name at a time, making
/// every missing folder (0700) and refusing a link anywhere.
std::expected<UniqueFd, LocalGitError> open_directory_path(std::string_view path);

/// The temporary name of the next write attempt: ".brackmoor-tmp-<pid>-<seq>".
std::string next_temporary_name();

}  // namespace brackmoor::local_git
