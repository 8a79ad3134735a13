// Local path text: the plain absolute paths the layer accepts, their
// comparison component by component, the working-copy path rule and the
// canonical form of a folder.
#pragma once

#include "cloud/errors/cloud_error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud::local {

namespace fs = std::filesystem;

/// The names below the root of an absolute path ("/" and repeated
/// separators give none), or nothing when the path is not absolute or has
/// a "." or ".." component. No other path forms exist here.
std::optional<std::vector<std::string>> plain_absolute_names(const fs::path& path);

/// An absolute path as its folder and its final name.
struct PathParts {
  fs::path parent;
  std::string name;
};

/// The folder and final name of a plain absolute path (plain_absolute_names)
/// that names something below the root and does not end in a separator.
std::optional<PathParts> split_local_path(const fs::path& path);

/// Whether two paths differ component by component: whether one is
/// absolute and the other not, or their names differ (repeated separators
/// and a final one do not count; "." and ".." are components like names).
bool paths_differ(const fs::path& a, const fs::path& b);

/// Whether `inner` lies strictly below `folder`, component by component.
bool lies_below(const fs::path& inner, const fs::path& folder);

/// Whether `text` is a working copy's path relative to its project: at
/// least two plain names joined by "/", the first ".brackmoor-cloud". So
/// not absolute, no empty, "." or ".." component, and a backslash is part of
/// a name (".brackmoor-cloud\x" is one name, and not the folder).
bool is_cloud_working_path(std::string_view text);

/// The canonical form of an existing path (realpath: every link resolved),
/// or nothing when it cannot be resolved.
std::optional<fs::path> canonical_path(const fs::path& path);

/// The canonical form of an existing folder (realpath: links resolved),
/// which must be a directory. Blocking: callers run it on the blocking pool.
/// Any failure: "This working copy belongs to another project or folder.".
std::expected<fs::path, CloudError> canonical_folder(const fs::path& path);

}  // namespace brackmoor::cloud::local
