/*
 * Makes and removes a profile folder by its name relative to an open descriptor of the root, so a
 * root path replaced meanwhile redirects neither step. make_profile_folder hands the new folder to
 * a ProfileFolder before its remaining checks, so a failed check removes it. The root descriptor a
 * ProfileFolder holds also marks that there is still something to remove.
 */
#include "browser-controller/launch/profile_folder.h"

#include "browser-controller/launch/profile_root.h"
#include "browser-controller/launch/remove_tree.h"
#include "common/text/ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brackmoor::browser {

namespace os = common::os;

namespace {

// The umask can clear bits of this: 0277 leaves 0500, which make_profile_folder then sets back to
// 0700.
constexpr mode_t kProfileFolderMode = 0700;

// The identity of what `path` leads to now, its last step not followed.
std::expected<bool, BrowserIoError> path_reaches(const std::filesystem::path& path, const struct stat& held) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    // The path leads elsewhere, where no such folder is.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
    // Other errors, such as EACCES, do not tell where the path leads, so they are passed on
    // instead of counting as a mismatch.
    return std::unexpected(BrowserIoError::system(os::last_error()));
  }
  // An inode number is unique only within its device, so both must match.
  return seen.st_dev == held.st_dev && seen.st_ino == held.st_ino;
}

}  // namespace

ProfileFolder::ProfileFolder(os::UniqueFd root, std::string name, std::filesystem::path path)
    : root_(std::move(root)), name_(std::move(name)), path_(std::move(path)) {}

ProfileFolder& ProfileFolder::operator=(ProfileFolder&& other) noexcept {
  // Without this test, self-assignment would delete the folder it is meant to keep.
  if (this != &other) {
    (void)remove();
    root_ = std::move(other.root_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
  }
  return *this;
}

ProfileFolder::~ProfileFolder() { (void)remove(); }

std::expected<void, BrowserIoError> ProfileFolder::remove() {
  if (!root_) return {};
  // On failure root_ stays open, so a later call or the destructor tries again.
  if (auto removed = remove_profile_dir(root_.get(), name_); !removed) return removed;
  root_.reset();
  return {};
}

std::expected<ProfileFolder, BrowserIoError> make_profile_folder(const ProfileRoot& root) {
  std::string name = std::string(kProfileFolderPrefix) + common::text::new_uuid_v4();
  if (::mkdirat(root.fd.get(), name.c_str(), kProfileFolderMode) != 0) {
    return std::unexpected(BrowserIoError::system(os::last_error()));
  }
  // From here the folder is removed on every failure, by its owner's drop.
  os::UniqueFd own_root(::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!own_root) {
    // Read before the removal below, whose own system calls may overwrite errno.
    const auto error = os::last_error();
    (void)remove_profile_dir(root.fd.get(), name);
    return std::unexpected(BrowserIoError::system(error));
  }
  // Built first, because the next statement moves name away.
  std::filesystem::path path = root.path / name;
  ProfileFolder folder(std::move(own_root), std::move(name), std::move(path));

  // Opened through the descriptor without following a link, so that fstat and fchmod act on one
  // and the same folder.
  os::UniqueFd made(
      ::openat(folder.root_.get(), folder.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made) return std::unexpected(BrowserIoError::system(os::last_error()));
  struct stat held {};
  if (::fstat(made.get(), &held) != 0) return std::unexpected(BrowserIoError::system(os::last_error()));
  // mkdirat's mode went through the umask.
  if ((held.st_mode & 07777) != kProfileFolderMode && ::fchmod(made.get(), kProfileFolderMode) != 0) {
    return std::unexpected(BrowserIoError::system(os::last_error()));
  }
  auto reaches = path_reaches(folder.path(), held);
  if (!reaches) return std::unexpected(std::move(reaches.error()));
  if (!*reaches) return std::unexpected(profile_root_refused());
  return folder;
}

std::expected<void, BrowserIoError> remove_profile_dir(int dir_fd, const std::string& name) {
  auto removed = remove_tree_at(dir_fd, name, NonFolderEntry::Remove);
  if (!removed) return std::unexpected(BrowserIoError::system(removed.error()));
  return {};
}

}  // namespace brackmoor::browser
