/*
 * Prepares the store's folders and writes its files. The two steps are separate: write_store_file
 * does not call ensure_store_directory, so a caller runs that on the target folder first. The
 * bytes go to a temporary name made from the process and the clock before they take the final
 * name, and system failures come back as a FileError through describe_io_error.
 */
#include "files/saved_changes/store_folder.h"

#include "common/os/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace brackmoor::files {

namespace store_folder_detail {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kStoreFileMode = 0600;

FileError not_private() { return {kStorageNotPrivateText, FileErrorKind::StoredDataDamaged}; }

/// Creates the missing tail of `folder`, outermost first; parents that exist
/// are used as they are.
std::expected<void, FileError> create_with_parents(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  // Walks upwards until something exists; a relative path ends at the empty path. For /a/b/c with
  // only /a present it collects /a/b/c and /a/b, and the reverse loop then makes /a/b first.
  for (std::filesystem::path at = folder; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    struct stat attributes {};
    if (::lstat(at.c_str(), &attributes) == 0) break;
    if (errno != ENOENT) return std::unexpected(describe_io_error(common::os::last_error()));
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST means that the entry appeared since the look above. For the folder itself,
    // ensure_store_directory looks again and refuses anything but a directory.
    if (::mkdir(it->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
      return std::unexpected(describe_io_error(common::os::last_error()));
    }
  }
  return {};
}

}  // namespace store_folder_detail

std::expected<void, FileError> ensure_store_directory(const std::filesystem::path& folder) {
  using namespace store_folder_detail;
  struct stat attributes {};
  if (::lstat(folder.c_str(), &attributes) == 0) {
    if (!S_ISDIR(attributes.st_mode)) return std::unexpected(not_private());
    return {};
  }
  if (errno != ENOENT) return std::unexpected(describe_io_error(common::os::last_error()));
  if (auto created = create_with_parents(folder); !created) return created;
  if (::lstat(folder.c_str(), &attributes) != 0) {
    return std::unexpected(describe_io_error(common::os::last_error()));
  }
  if (!S_ISDIR(attributes.st_mode)) return std::unexpected(not_private());
  return {};
}

std::string store_temp_name(std::string_view name) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is written as 0.
  return std::string(name) + "." + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds > 0 ? nanoseconds : 0) +
         ".tmp";
}

std::expected<void, FileError> write_store_file(const std::filesystem::path& folder, std::string_view name,
                                                std::string_view bytes) {
  common::os::AtomicWriteOptions options;
  options.temp_name = store_temp_name(name);
  options.mode = store_folder_detail::kStoreFileMode;
  if (auto written = common::os::write_file_atomically(folder / name, bytes, options); !written) {
    return std::unexpected(describe_io_error(written.error()));
  }
  return {};
}

}  // namespace brackmoor::files
