// Moves into holding folders and deletes there, each proven by identity.
#include "cloud/local/holding_folder.h"

#include "cloud/local/directory_listing.h"
#include "cloud/local/local_failures.h"
#include "cloud/local/real_directory.h"
#include "common/os/owned_file.h"
#include "common/text/ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brackmoor::cloud::local {

namespace {

// Keys whatever has the name now, a link as itself, so that move_checked can compare it with the
// key read from the open object.
std::expected<FileKey, CloudError> holding_key_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return detail::io_failure_now();
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool holding_names_are_plain(std::string_view a, std::string_view b) {
  return common::os::is_single_name(a) && common::os::is_single_name(b);
}

}  // namespace

// Only the prefix is compared: the rest of the name need not be a UUID, and the bare prefix counts
// too.
bool is_holding_folder_name(std::string_view name) {
  return name.starts_with(kCleanupFolderPrefix) || name.starts_with(kRecoveryFolderPrefix);
}

std::expected<void, CloudError> move_into_directory(int object_fd, int from_dir, std::string_view name, int to_dir,
                                                    std::string_view target) {
  auto moved = detail::move_checked(object_fd, from_dir, name, to_dir, target);
  if (!moved) return std::unexpected(moved.error());
  if (*moved != detail::MoveOutcome::Moved) return detail::refuse(CloudErrorKind::LocalIdentityChanged);
  return {};
}

std::expected<void, CloudError> delete_on_close(int holding_dir, std::string_view name, const FileKey& key) {
  auto deleted = detail::delete_checked(holding_dir, name, key);
  if (!deleted) return std::unexpected(deleted.error());
  // NotOurs and NotEmpty both become the one refusal here; callers that must tell them apart use
  // delete_checked.
  if (*deleted != detail::DeleteOutcome::Deleted) return detail::refuse(CloudErrorKind::LocalIdentityChanged);
  return {};
}

namespace detail {

std::expected<HoldingFolder, CloudError> make_holding_folder(int folder_fd, std::string_view prefix) {
  std::string name = std::string(prefix) + common::text::new_uuid_v4();
  auto opened = open_relative(folder_fd, name, RelativeOpen::NewDirectory);
  if (!opened) return std::unexpected(opened.error());
  // The key comes from the descriptor just opened, not from a second lookup of the name, and
  // drop_holding_folder later compares against it.
  auto key = read_file_key(opened->get());
  if (!key) return std::unexpected(key.error());
  return HoldingFolder{std::move(*opened), std::move(name), *key};
}

std::expected<MoveOutcome, CloudError> move_checked(int object_fd, int from_dir, std::string_view name, int to_dir,
                                                    std::string_view target) {
  if (!holding_names_are_plain(name, target)) return refuse(CloudErrorKind::LocalIdentityChanged);
  // Read from the open descriptor before the rename. While that descriptor is open the inode
  // number cannot be given to another file, so an equal key afterwards means the same object.
  auto key = read_file_key(object_fd);
  if (!key) return refuse(CloudErrorKind::LocalIdentityChanged);
  // The views need not end in a NUL, which the system call requires, hence the copies.
  const std::string from(name);
  const std::string to(target);
  // By name: whatever has the name now is what moves, so the proof below
  // decides whether it was the object checked.
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) != 0) {
    return refuse(CloudErrorKind::LocalIdentityChanged);
  }
  auto moved = holding_key_at(to_dir, to);
  // A rename keeps the inode number. If the object is inode 100 but the name had passed to inode
  // 200, the lookup yields 200 and the move is undone. A failed lookup takes the same path as a
  // mismatch.
  if (moved && *moved == *key) return MoveOutcome::Moved;
  // Someone else's object: back to its name, unless that is taken by now.
  (void)::renameat2(to_dir, to.c_str(), from_dir, from.c_str(), RENAME_NOREPLACE);
  return MoveOutcome::NotOurs;
}

std::expected<DeleteOutcome, CloudError> delete_checked(int holding_dir, std::string_view name, const FileKey& key) {
  if (!common::os::is_single_name(name)) return refuse(CloudErrorKind::LocalIdentityChanged);
  const std::string text(name);
  struct stat st {};
  if (::fstatat(holding_dir, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing name is an outcome, not an error, so callers can go on; other lookup failures are
    // refused.
    if (errno == ENOENT) return DeleteOutcome::NotOurs;
    return refuse(CloudErrorKind::LocalIdentityChanged);
  }
  if (FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != key) {
    return DeleteOutcome::NotOurs;
  }
  // unlinkat needs AT_REMOVEDIR for a directory and fails with it on anything else, so the flag
  // follows the type just looked up. For a directory the kernel itself refuses one that is not
  // empty.
  if (::unlinkat(holding_dir, text.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    // POSIX lets a system report a directory that is not empty with either of these two errors.
    if (errno == ENOTEMPTY || errno == EEXIST) return DeleteOutcome::NotEmpty;
    return refuse(CloudErrorKind::LocalIdentityChanged);
  }
  return DeleteOutcome::Deleted;
}

std::expected<void, CloudError> drop_holding_folder(int folder_fd, const std::string& name, const FileKey& key) {
  auto opened = open_relative(folder_fd, name, RelativeOpen::Directory);
  // A folder that cannot be opened counts as nothing to drop, so this is success, as is a
  // differing key below.
  if (!opened) return {};
  auto opened_key = read_file_key(opened->get());
  if (!opened_key || *opened_key != key) return {};
  auto empty = directory_is_empty(opened->get());
  if (!empty) return std::unexpected(empty.error());
  if (!*empty) return {};
  // The outcome is not looked at: if something was put into the folder after the listing,
  // delete_checked answers NotEmpty, the folder stays and the call still succeeds.
  auto deleted = delete_checked(folder_fd, name, key);
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

}  // namespace detail

}  // namespace brackmoor::cloud::local
