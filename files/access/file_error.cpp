/*
 * Gives two common system failures fixed texts and passes the rest on with the system's
 * description.
 */
#include "files/access/file_error.h"

#include "common/os/files.h"

#include <cerrno>

namespace brackmoor::files {

FileError describe_io_error(const std::error_code& error) {
  // Numbers of other categories are not errno values, so they skip the switch.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    switch (error.value()) {
      case ENOENT:
        return {kNotFoundText, FileErrorKind::NotFound};
      case EACCES:
      case EPERM:
        return {kPermissionDeniedText, FileErrorKind::NotPermitted};
      default:
        break;
    }
  }
  return {"File system error: " + common::os::describe_error(error), FileErrorKind::Io};
}

}  // namespace brackmoor::files
