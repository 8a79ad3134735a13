// Private folders: made component by component without following links, so
// a link planted anywhere on the way cannot redirect where they are made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "common/os/files.h"

namespace brackmoor::common::os {

namespace {

constexpr mode_t kPrivateDirMode = 0700;

// Opens one component as a directory handle that needs no read permission.
std::expected<UniqueFd, std::error_code> open_component(int parent_fd, const char* name) {
  int fd = ::openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link or a file where a folder belongs.
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(error_of(ENOTDIR));
    return std::unexpected(last_error());
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(error_of(ENOTDIR));
  return owned;
}

// fchmod does not take an O_PATH handle; its /proc/self/fd entry names the
// same directory without a second look-up by name. Without /proc, the
// directory is reopened by name and checked to be the same one.
std::expected<void, std::error_code> set_private_mode(int dir_fd, int parent_fd,
                                                      const char* name) {
  const std::string proc_path = fmt::format("/proc/self/fd/{}", dir_fd);
  if (::chmod(proc_path.c_str(), kPrivateDirMode) == 0) return {};
  if (errno != ENOENT) return std::unexpected(last_error());

  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  UniqueFd reopened(fd);
  struct stat held {};
  struct stat now {};
  if (::fstat(dir_fd, &held) != 0 || ::fstat(reopened.get(), &now) != 0) {
    return std::unexpected(last_error());
  }
  if (held.st_dev != now.st_dev || held.st_ino != now.st_ino) {
    return std::unexpected(error_of(ENOTDIR));
  }
  if (::fchmod(reopened.get(), kPrivateDirMode) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> ensure_private_dir(const fs::path& path) {
  if (path.empty()) return std::unexpected(error_of(EINVAL));

  UniqueFd current;
  if (path.is_absolute()) {
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    current.reset(fd);
  } else {
    int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    current.reset(fd);
  }

  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  if (parts.empty()) return std::unexpected(error_of(EINVAL));

  for (std::size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    bool created = false;
    auto next = open_component(current.get(), name);
    if (!next && next.error() == std::errc::no_such_file_or_directory) {
      if (::mkdirat(current.get(), name, kPrivateDirMode) == 0) {
        created = true;
      } else if (errno != EEXIST) {  // EEXIST: made meanwhile by someone else, checked below
        return std::unexpected(last_error());
      }
      next = open_component(current.get(), name);
    }
    if (!next) return std::unexpected(next.error());

    const bool is_final = i + 1 == parts.size();
    if (created) {
      // mkdir's mode went through the umask.
      if (auto set = set_private_mode(next->get(), current.get(), name); !set) return set;
    } else if (is_final) {
      struct stat st {};
      if (::fstat(next->get(), &st) != 0) return std::unexpected(last_error());
      if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != kPrivateDirMode) {
        if (auto set = set_private_mode(next->get(), current.get(), name); !set) return set;
      }
    }
    current = std::move(*next);
  }
  return {};
}

}  // namespace brackmoor::common::os
