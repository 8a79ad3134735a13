// Temporary files beside a target: made new under a name no one else uses,
// and put in place under a new name without replacing anything.
#pragma once

#include "common/os/files.h"
#include "files/access/file_error.h"

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace brackmoor::files {

inline constexpr const char* kTempFileFailedText = "Could not create a temporary file.";

/// A temporary file in the target's own folder.
struct TempFile {
  std::string name;          ///< its name in that folder
  common::os::UniqueFd fd;   ///< open for writing
};

/// "." + the target name cut to 96 bytes (at a UTF-8 character boundary) +
/// "." + process id + "-" + nanoseconds since the epoch + "-" + a
/// process-wide counter + ".qm-tmp".
std::string temp_file_name(std::string_view target_name);

/// Creates a fresh temporary file for `target_name` in `dir_fd`, new only
/// and never through a link. A taken name is tried again with a new one, up
/// to 16 times, then "Could not create a temporary file." (Io); other
/// failures go through describe_io_error.
std::expected<TempFile, FileError> create_temp_file(int dir_fd, std::string_view target_name);

/// What link_new_file did.
struct LinkOutcome {
  enum class Kind {
    Linked,         ///< the file is now under the target name only
    AlreadyExists,  ///< the target name was taken; nothing was replaced
    NotLinked,      ///< the file system cannot link; the caller goes another way
  };
  Kind kind;
  std::error_code error;  ///< the link's failure for AlreadyExists
};

/// Puts the finished temporary file in place under `target_name`, which must
/// not exist yet: a hard link under the new name, then the temporary name is
/// removed and the folder synced (failures of those two are ignored: the
/// file is in place).
LinkOutcome link_new_file(int dir_fd, std::string_view temp_name, std::string_view target_name);

}  // namespace brackmoor::files
