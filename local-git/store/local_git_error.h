// The one error of every private Git store operation: six classes, each
// shown as a lower-case phrase in front of its text.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace brackmoor::local_git {

/// The error of every store operation.
struct LocalGitError {
  /// The class of a failure.
  enum class Kind {
    Io,             ///< a file or folder operation failed
    InvalidInput,   ///< the caller's input breaks a rule of the store
    Corrupt,        ///< stored data breaks the format
    NotFound,       ///< an object or another stored item is missing
    LimitExceeded,  ///< a size, count or depth limit was passed
    Unsupported,    ///< valid Git data that this store does not handle
  };

  Kind kind = Kind::Io;  ///< the class
  std::string text;      ///< what went wrong, without the class prefix
  std::error_code io;    ///< the system's error of an Io failure (its errno kept)

  /// A failure of `kind` with `text` (for Io, io_error keeps the errno).
  static LocalGitError make(Kind kind, std::string text);
  /// An Io failure carrying the system's description of `error`.
  static LocalGitError io_error(std::error_code error);
  /// An Io failure with a text of its own (zlib has no errno).
  static LocalGitError io_error(std::error_code error, std::string text);
  static LocalGitError invalid_input(std::string text);   ///< InvalidInput
  static LocalGitError corrupt(std::string text);         ///< Corrupt
  static LocalGitError not_found(std::string text);       ///< NotFound
  static LocalGitError limit_exceeded(std::string text);  ///< LimitExceeded
  static LocalGitError unsupported(std::string text);     ///< Unsupported

  /// The class prefix and the text: "corrupt local Git data: ...".
  std::string display() const;
  /// True for an Io failure whose errno is `number`.
  bool is_io(int number) const { return kind == Kind::Io && io.value() == number; }
  /// An Io failure of the kind "not found".
  bool is_not_found_io() const { return is_io(ENOENT); }
  /// An Io failure of the kind "permission denied".
  bool is_permission_denied_io() const { return is_io(EACCES) || is_io(EPERM); }
  /// An Io failure of the kind "already exists".
  bool is_already_exists_io() const { return is_io(EEXIST); }
};

/// An Io failure raised in a named step: the same errno, the text
/// "<step>: <the wrapped text>". Other classes pass unchanged.
LocalGitError io_error_context(std::string_view step, LocalGitError error);

}  // namespace brackmoor::local_git
