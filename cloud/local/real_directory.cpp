// Opens relative to an opened folder, and real-directory chains.
#include "cloud/local/real_directory.h"

#include "cloud/local/local_failures.h"
#include "cloud/local/local_paths.h"
#include "common/os/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace brackmoor::cloud::local {

namespace {

using common::os::UniqueFd;

// Asked for at mkdirat and compared again once the folder is open, because the umask can only take
// bits away from what mkdirat was given.
constexpr mode_t kHoldingFolderMode = 0700;

// Gives only the flags that differ between the uses; open_relative adds O_NOFOLLOW and O_CLOEXEC.
// With O_NOFOLLOW, O_PATH yields a descriptor for a link itself, while the other rows fail on one.
int relative_open_flags(RelativeOpen use) {
  switch (use) {
    case RelativeOpen::Directory:
    case RelativeOpen::NewDirectory:
      return O_RDONLY | O_DIRECTORY;
    case RelativeOpen::Object:
      return O_PATH;
    case RelativeOpen::ReadFile:
      return O_RDONLY | O_NONBLOCK;
  }
  // Reached only by a value that is none of the enumerators, since each of them returns above.
  return O_PATH;
}

// ENOENT stays apart so that a caller can tell an absent name from a refused one. Any other errno,
// such as EEXIST, ELOOP or EACCES, becomes the same identity refusal.
std::unexpected<CloudError> relative_failure(int error) {
  if (error == ENOENT) return detail::not_found();
  return detail::refuse(CloudErrorKind::LocalIdentityChanged);
}

std::expected<void, CloudError> relative_make_directory(int dir_fd, const std::string& name) {
  // mkdirat never reuses a name: an existing folder, file or even a dangling link there fails with
  // EEXIST.
  if (::mkdirat(dir_fd, name.c_str(), kHoldingFolderMode) != 0) return relative_failure(errno);
  return {};
}

// The real-directory test through a descriptor.
std::expected<void, CloudError> relative_require_directory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return detail::io_failure_now();
  if (!S_ISDIR(st.st_mode)) return detail::refuse(CloudErrorKind::LocalIdentityChanged);
  return {};
}

// Walks the path from the top, so each lstat follows only folders already found to be real. For
// "/a/b" it checks "/" (with check_root), "/a" and "/a/b". A failed lstat keeps its own error;
// only a wrong kind of object or an unusable path gives `refusal`.
std::expected<void, CloudError> check_directory_chain(const fs::path& path, CloudErrorKind refusal, bool check_root) {
  auto names = plain_absolute_names(path);
  if (!names) return detail::refuse(refusal);
  auto check = [refusal](const std::string& prefix) -> std::expected<void, CloudError> {
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return detail::io_failure_now();
    if (!S_ISDIR(st.st_mode)) return detail::refuse(refusal);
    return {};
  };
  std::string prefix = "/";
  if (check_root) {
    if (auto root = check(prefix); !root) return root;
  }
  for (const std::string& name : *names) {
    // The root already ends in a separator: "/" becomes "/a" without another one, and "/a" becomes
    // "/a/b" with one.
    if (prefix.size() > 1) prefix += '/';
    prefix += name;
    if (auto checked = check(prefix); !checked) return checked;
  }
  return {};
}

}  // namespace

std::expected<UniqueFd, CloudError> open_relative(int dir_fd, std::string_view name, RelativeOpen use) {
  // Must come before the open: O_NOFOLLOW guards only the last component, so a name like "a/b"
  // could pass through a link at "a".
  if (!common::os::is_single_name(name)) return detail::refuse(CloudErrorKind::LocalIdentityChanged);
  const std::string text(name);
  if (use == RelativeOpen::NewDirectory) {
    if (auto made = relative_make_directory(dir_fd, text); !made) return std::unexpected(made.error());
  }
  UniqueFd fd(::openat(dir_fd, text.c_str(), relative_open_flags(use) | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return relative_failure(errno);
  if (use == RelativeOpen::NewDirectory) {
    // The folder's exact mode whatever the umask took away: only this user
    // reaches what is moved into it.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return detail::io_failure_now();
    // The mask includes the set-ID and sticky bits, so 02700 inherited from a set-group-ID parent
    // is corrected, as is 0500 left by a umask of 0277.
    if ((st.st_mode & 07777) != kHoldingFolderMode && ::fchmod(fd.get(), kHoldingFolderMode) != 0) {
      return detail::io_failure_now();
    }
  }
  return fd;
}

std::expected<UniqueFd, CloudError> open_real_directory(const fs::path& path) {
  auto names = plain_absolute_names(path);
  if (!names) return detail::refuse(CloudErrorKind::LocalIdentityChanged);
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) return detail::refuse(CloudErrorKind::LocalIdentityChanged);
  if (auto root = relative_require_directory(current.get()); !root) return std::unexpected(root.error());
  for (const std::string& name : *names) {
    auto next = open_relative(current.get(), name, RelativeOpen::Directory);
    if (!next) return std::unexpected(next.error());
    // The folder above has to stay open until this point, as the next one is opened relative to
    // it. With no names the root itself is the result.
    current = std::move(*next);
    if (auto real = relative_require_directory(current.get()); !real) return std::unexpected(real.error());
  }
  return current;
}

std::expected<void, CloudError> require_real_directory_chain(const fs::path& path) {
  return check_directory_chain(path, CloudErrorKind::SecureStorageFailed, true);
}

std::expected<void, CloudError> require_real_working_directory_chain(const fs::path& path) {
  return check_directory_chain(path, CloudErrorKind::WorkingDirectoryLink, false);
}

// Opens the folder anew from the root, so a link put anywhere in the path fails here, even one
// that leads to the recorded directory.
std::expected<void, CloudError> verify_path_identity(const fs::path& folder, const FileIdentity& expected) {
  auto opened = open_real_directory(folder);
  if (!opened) return detail::refuse(CloudErrorKind::LocalIdentityChanged);
  auto identity = read_file_identity(opened->get());
  if (!identity || !same_file_identity(expected, *identity)) {
    return detail::refuse(CloudErrorKind::LocalIdentityChanged);
  }
  return {};
}

}  // namespace brackmoor::cloud::local
