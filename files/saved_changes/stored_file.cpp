/*
 * Opens a stored file in three steps: a look at the path, an open that does not follow a link, and
 * a look at the descriptor. The first gives the precise error for a wrong type or size; the last
 * ties the checks to the very file that will be read, whatever happened to the path in between.
 */
#include "files/saved_changes/stored_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace brackmoor::files {

namespace {

FileError invalid_stored_file() { return {kInvalidStoredFileText, FileErrorKind::StoredDataDamaged}; }

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<common::os::UniqueFd, FileError> open_stored_file(const std::filesystem::path& path,
                                                                std::uint64_t limit) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return std::unexpected(describe_io_error(last_error()));
  if (!S_ISREG(before.st_mode)) return std::unexpected(invalid_stored_file());
  if (static_cast<std::uint64_t>(before.st_size) > limit) {
    return std::unexpected(FileError{kStorageLimitText, FileErrorKind::SizeLimit});
  }

  // O_NONBLOCK keeps a FIFO swapped in after the look above from blocking the open.
  common::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // A link put in place after the look above.
    if (errno == ELOOP) return std::unexpected(invalid_stored_file());
    return std::unexpected(describe_io_error(last_error()));
  }

  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(describe_io_error(last_error()));
  // An entry that passed the first look but fails here has changed meanwhile, so even an excess
  // size is reported as an invalid file.
  if (!S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_size) > limit) {
    return std::unexpected(invalid_stored_file());
  }
  return fd;
}

}  // namespace brackmoor::files
