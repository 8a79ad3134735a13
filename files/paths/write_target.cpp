/*
 * Reaches a write target through directory descriptors instead of one long path, so each name is
 * resolved in a folder that is already open. Both the folder walk and the target open first look
 * at a name without following links, then open it with O_NOFOLLOW, and treat a difference between
 * look and open as a swap. Reading a target builds on the folder and open steps and returns the
 * content with its identity. Callers can compare that identity, or check the link count again, on
 * a descriptor they hold later.
 */
#include "files/paths/write_target.h"

#include "files/paths/project_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brackmoor::files {

namespace {

namespace fs = std::filesystem;
using common::os::UniqueFd;

FileError write_io_failure() { return describe_io_error(common::os::last_error()); }
FileError link_refused() { return {kWritingThroughSymlinksText, FileErrorKind::LinkRefused}; }
FileError changed_while_opening() { return {kChangedWhileOpeningText, FileErrorKind::ChangedUnderneath}; }
FileError multiple_hard_links() { return {kMultipleHardLinksText, FileErrorKind::ReplacementRefused}; }

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

/// The read-only attribute of this platform: no write bit at all (which
/// stops even a privileged process), or a write this process may not make.
bool is_read_only_at(int dir_fd, std::string_view name, const struct stat& st) {
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
  const std::string name_text(name);
  // AT_EACCESS tests the effective user and group, the ones a real open is judged by; plain
  // faccessat would test the real ones. Errors other than the three refusals below do not count as
  // read-only and are left for the open that follows to report.
  if (::faccessat(dir_fd, name_text.c_str(), W_OK, AT_EACCESS) == 0) return false;
  return errno == EACCES || errno == EPERM || errno == EROFS;
}

}  // namespace

std::expected<ParentDirectory, FileError> open_parent_directory(const fs::path& root, const RelativePath& components,
                                                                bool create) {
  auto current = common::os::open_directory(root);
  if (!current) return std::unexpected(describe_io_error(current.error()));
  // For a/b/c this walks a and b and leaves c to the caller. Written as i + 1 < size() because
  // size() - 1 would wrap around on an empty list.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& name = components[i];
    if (!is_plain_component(name)) return std::unexpected(FileError{kUseRelativePathText, FileErrorKind::PathRefused});
    // Set once this call has made the folder or found that another process just did. It bounds the
    // retries: if the name is missing again afterwards, the walk gives none instead of looping
    // against whoever keeps removing it.
    bool created = false;
    for (;;) {
      struct stat st {};
      if (::fstatat(current->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return std::unexpected(write_io_failure());
        if (!create || created) return ParentDirectory{};
        // EEXIST means the name appeared after the look. It is not trusted to be a folder: the
        // loop looks again, so a link or file put there is still refused.
        if (::mkdirat(current->get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
          return std::unexpected(write_io_failure());
        }
        created = true;
        continue;
      }
      if (S_ISLNK(st.st_mode)) return std::unexpected(link_refused());
      if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(FileError{kComponentNotDirectoryText, FileErrorKind::InvalidArgument});
      }
      // Opening relative to the current descriptor keeps the walk inside the folders already
      // checked, even if one of them is renamed meanwhile. O_NOFOLLOW covers a link swapped in
      // after the look.
      UniqueFd next(::openat(current->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        // Swapped after the look above: a link, or no folder any more.
        if (errno == ELOOP) return std::unexpected(link_refused());
        // With O_DIRECTORY and O_NOFOLLOW together, a link can be reported as ENOTDIR rather than
        // ELOOP, so a second look decides which of the two refusals applies.
        if (errno == ENOTDIR) {
          struct stat again {};
          if (::fstatat(current->get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(again.st_mode)) {
            return std::unexpected(link_refused());
          }
          return std::unexpected(FileError{kComponentNotDirectoryText, FileErrorKind::InvalidArgument});
        }
        // The folder vanished between look and open. With `create` and no attempt made yet, going
        // round again finds it missing and makes it; otherwise the answer is none.
        if (errno == ENOENT && create && !created) continue;
        if (errno == ENOENT) return ParentDirectory{};
        return std::unexpected(write_io_failure());
      }
      *current = std::move(next);
      break;
    }
  }
  return ParentDirectory{std::move(*current)};
}

std::expected<std::optional<TargetFile>, FileError> open_existing_target(int dir_fd, std::string_view name,
                                                                         bool for_writing) {
  if (!is_plain_component(name)) return std::unexpected(FileError{kUseRelativePathText, FileErrorKind::PathRefused});
  const std::string name_text(name);
  struct stat seen {};
  if (::fstatat(dir_fd, name_text.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<TargetFile>{};
    return std::unexpected(write_io_failure());
  }
  if (S_ISLNK(seen.st_mode)) return std::unexpected(link_refused());
  if (!S_ISREG(seen.st_mode)) return std::unexpected(FileError{kNotRegularFileText, FileErrorKind::NotRegularFile});
  if (for_writing && is_read_only_at(dir_fd, name, seen)) {
    return std::unexpected(FileError{kFileNotWritableText, FileErrorKind::NotPermitted});
  }

  // O_NONBLOCK: a FIFO swapped in after the look above must not block the open.
  UniqueFd fd(::openat(dir_fd, name_text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<TargetFile>{};
    // The look saw a regular file, so a link here can only have arrived since; that is reported as
    // a change, not as a link refusal.
    if (errno == ELOOP) return std::unexpected(changed_while_opening());
    return std::unexpected(write_io_failure());
  }
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return std::unexpected(write_io_failure());
  // Another file under the name than the one looked at is a swap too; the
  // checks above were made on that other file.
  if (!S_ISREG(held.st_mode) || identity_of(held) != identity_of(seen)) {
    return std::unexpected(changed_while_opening());
  }
  if (for_writing && held.st_nlink >= 2) return std::unexpected(multiple_hard_links());

  // Every value comes from the descriptor's own stat, not from the earlier look by name, so size,
  // mode and time describe the file that will be read.
  TargetFile target;
  target.size = static_cast<std::uint64_t>(held.st_size);
  target.mode = held.st_mode & 07777;
  // Seconds are widened to 64 bits before scaling: 2 s and 5 ns give 2'000'000'005.
  target.mtime_ns = static_cast<std::int64_t>(held.st_mtim.tv_sec) * 1'000'000'000 + held.st_mtim.tv_nsec;
  target.identity = identity_of(held);
  target.link_count = static_cast<std::uint64_t>(held.st_nlink);
  target.fd = std::move(fd);
  return std::optional<TargetFile>{std::move(target)};
}

std::expected<std::optional<ExistingTarget>, FileError> read_existing_target(const ParentDirectory& dir,
                                                                             std::string_view name,
                                                                             std::string_view over_limit_text,
                                                                             const CancelCheck& cancel) {
  if (!dir) return std::optional<ExistingTarget>{};
  auto target = open_existing_target(dir->get(), name, true);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return std::optional<ExistingTarget>{};
  const FileError over_limit{std::string(over_limit_text), FileErrorKind::SizeLimit};
  // A file of exactly 1'000'000 bytes passes and one of 1'000'001 is refused. The limit is handed
  // to read_limited as well because the file can grow after its size was taken.
  if ((*target)->size > kExistingTargetLimit) return std::unexpected(over_limit);
  auto bytes = read_limited((*target)->fd.get(), kExistingTargetLimit, over_limit, cancel);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<ExistingTarget>{
      ExistingTarget{std::string(bytes->begin(), bytes->end()), (*target)->identity, (*target)->mode}};
}

std::expected<FileIdentity, FileError> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(write_io_failure());
  return identity_of(st);
}

std::expected<void, FileError> check_single_link(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(write_io_failure());
  // A count of 0, an open file whose last name was removed, passes just like 1.
  if (st.st_nlink >= 2) return std::unexpected(multiple_hard_links());
  return {};
}

}  // namespace brackmoor::files
