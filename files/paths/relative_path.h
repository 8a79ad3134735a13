// A model's path inside a project, as a list of plain components: never
// absolute, never "..", never a colon, never a name that is not UTF-8.
#pragma once

#include "files/access/file_error.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::files {

/// A path relative to the project root: non-empty UTF-8 names without a
/// separator, colon or NUL, never "." or "..".
using RelativePath = std::vector<std::string>;

inline constexpr const char* kUseRelativePathText = "Use a relative project path.";
inline constexpr const char* kPathTraversalText = "Path traversal ('..') is not allowed.";
inline constexpr const char* kProvideFilePathText = "Provide a file path.";

/// Splits `text` at "/" and "\" into components. Doubled separators and "."
/// add nothing, so "" and "." give an empty list (the project root). A NUL, a
/// leading separator, a colon anywhere in a name (drive letters, streams) or
/// a name that is not UTF-8 gives "Use a relative project path."; a ".."
/// gives "Path traversal ('..') is not allowed." even where the path would
/// stay inside (PathRefused).
std::expected<RelativePath, FileError> parse_relative_path(std::string_view text);

/// parse_relative_path that also refuses the empty list with "Provide a file
/// path." (InvalidArgument): a file tool needs a file.
std::expected<RelativePath, FileError> parse_file_path(std::string_view text);

/// True when `name` may be used as one component below an opened directory:
/// not empty, not "." or "..", and free of "/", "\", ":" and NUL.
bool is_plain_component(std::string_view name);

/// The components joined with "/", as paths are shown and recorded.
std::string join_components(const RelativePath& components);

}  // namespace brackmoor::files
