// The file layer's error: a message for the user or model and a kind code,
// and the one mapping from operating-system I/O errors to it.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace brackmoor::files {

/// What went wrong, as a one-byte code; the values are fixed.
enum class FileErrorKind : std::uint8_t {
  InvalidArgument = 0,
  UnknownTool = 1,
  NoProjectFolder = 2,
  NotPermitted = 3,
  ApprovalNeeded = 4,
  PathRefused = 5,
  LinkRefused = 6,
  NotFound = 7,
  NotRegularFile = 8,
  SizeLimit = 9,
  BinaryContent = 10,
  NotUtf8 = 11,
  MatchFailed = 12,
  ChangedUnderneath = 13,
  ReplacementRefused = 14,
  Cancelled = 15,
  Unavailable = 16,
  StoredDataDamaged = 17,
  Io = 18,
};

/// A failed file operation.
struct FileError {
  std::string message;  ///< the text shown to the user or model
  FileErrorKind kind;   ///< the code callers branch on

  friend bool operator==(const FileError&, const FileError&) = default;
};

inline constexpr const char* kNotFoundText = "No such file or directory.";
inline constexpr const char* kPermissionDeniedText = "Permission denied by the file system.";

/// An I/O failure as a FileError: missing is NotFound, refused is
/// NotPermitted, anything else "File system error: " and the system's text (Io).
FileError describe_io_error(const std::error_code& error);

}  // namespace brackmoor::files
