// The storage folder and file checks, on lstat.
#include "records/storage/storage_checks.h"

#include "common/os/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace brackmoor::records {

namespace storage_checks_detail {

// The path's own status: its stat, or the error number of the look.
std::expected<struct stat, int> own_status(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(errno);
  return status;
}

std::string system_text(int error_number) { return common::os::describe_errno(error_number); }

}  // namespace storage_checks_detail

common::Status ensure_storage_directory(const std::filesystem::path& folder) {
  using storage_checks_detail::own_status;
  using storage_checks_detail::system_text;
  auto status = own_status(folder);
  if (!status) {
    if (status.error() != ENOENT) return std::unexpected(common::CoreError::storage(system_text(status.error())));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(common::CoreError::storage(common::os::describe_error(error)));
    // Looked at again: what was made (or raced into place) must be a real folder.
    status = own_status(folder);
    if (!status) return std::unexpected(common::CoreError::storage(system_text(status.error())));
  }
  if (!S_ISDIR(status->st_mode))
    return std::unexpected(common::CoreError::storage(std::string(kStoragePathNotRealDirectoryText)));
  return {};
}

common::Status ensure_regular_storage_file(const std::filesystem::path& file) {
  auto status = storage_checks_detail::own_status(file);
  if (!status) return std::unexpected(common::CoreError::storage(storage_checks_detail::system_text(status.error())));
  // Only a regular file: a folder, a link, a socket, a FIFO or a device is
  // nothing a store may write through.
  if (!S_ISREG(status->st_mode))
    return std::unexpected(common::CoreError::storage(std::string(kStorageFileNotRegularText)));
  return {};
}

}  // namespace brackmoor::records
