/*
 * Opens a folder as a directory stream and hands out its entry names one at a time, with the
 * stream closed when the listing object goes.
 */
#include "updates/folder_listing.h"

#include <cerrno>
#include <string_view>

#include "common/os/files.h"

namespace brackmoor::updates {

std::expected<FolderListing, UpdateError> FolderListing::open(const std::filesystem::path& folder) {
  auto fd = common::os::open_directory(folder);
  if (!fd) return std::unexpected(UpdateError::io(fd.error()));
  DIR* stream = ::fdopendir(fd->get());
  if (stream == nullptr) return std::unexpected(UpdateError::io_errno(errno));
  // The stream owns the descriptor once fdopendir succeeds. Releasing earlier would leak it on
  // failure; not releasing would close it twice.
  fd->release();
  return FolderListing(stream);
}

std::expected<std::optional<std::string>, UpdateError> FolderListing::next_name() {
  while (true) {
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream_.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(UpdateError::io_errno(errno));
      return std::optional<std::string>{};
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Copied because the entry's storage may be reused by the next readdir.
    return std::optional<std::string>(std::string(name));
  }
}

}  // namespace brackmoor::updates
