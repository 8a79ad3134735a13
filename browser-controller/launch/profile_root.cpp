#include "browser-controller/launch/profile_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace brackmoor::browser {

namespace os = common::os;

namespace {

constexpr mode_t kProfileRootMode = 0700;

}  // namespace

BrowserIoError profile_root_refused() {
  return BrowserIoError::refusal(os::error_of(EACCES), std::string(kProfileRootRefusedText));
}

std::expected<ProfileRoot, BrowserIoError> open_private_profile_root(const std::filesystem::path& root, bool create) {
  const std::string name = root.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(BrowserIoError::system(os::error_of(EINVAL)));
  const std::filesystem::path parent = root.has_parent_path() ? root.parent_path() : ".";

  // The data folder is the engine's own choice and may be reached through a
  // link; the root below it may not.
  os::UniqueFd data(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!data) return std::unexpected(BrowserIoError::system(os::last_error()));
  if (create && ::mkdirat(data.get(), name.c_str(), kProfileRootMode) != 0 && errno != EEXIST) {
    return std::unexpected(BrowserIoError::system(os::last_error()));
  }

  auto kind = os::entry_kind_at(data.get(), name);
  if (!kind) return std::unexpected(BrowserIoError::system(kind.error()));
  if (*kind == os::EntryKind::Missing) return std::unexpected(BrowserIoError::system(os::error_of(ENOENT)));
  if (*kind != os::EntryKind::Directory) return std::unexpected(profile_root_refused());

  os::UniqueFd fd(::openat(data.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Made a link or a file since the look.
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(profile_root_refused());
    return std::unexpected(BrowserIoError::system(os::last_error()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(BrowserIoError::system(os::last_error()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(profile_root_refused());
  // Ours but open to others (or made through the umask): made private
  // through the descriptor, so no name is looked up again.
  if ((st.st_mode & 07777) != kProfileRootMode && ::fchmod(fd.get(), kProfileRootMode) != 0) {
    return std::unexpected(BrowserIoError::system(os::last_error()));
  }
  return ProfileRoot{std::move(fd), root};
}

}  // namespace brackmoor::browser
