// The reading side of the path rules: the project root made canonical, model
// paths resolved inside it (links that stay inside are followed, links that
// lead out are refused), and files and folders opened without following a
// final link.
#pragma once

#include "common/os/files.h"
#include "files/access/file_error.h"
#include "files/paths/relative_path.h"

#include <expected>
#include <filesystem>
#include <string_view>

namespace brackmoor::files {

inline constexpr const char* kChooseProjectFolderText = "Choose a project folder first.";
inline constexpr const char* kSymlinkEscapesText = "Symlink escapes the project directory.";
inline constexpr const char* kNotRegularFileText = "Not a regular file.";

/// The canonical absolute path of the chat's project folder. An empty or
/// relative text, a folder that does not exist or is not a real directory
/// gives "Choose a project folder first." (NoProjectFolder). Every
/// containment check compares against this exact form.
std::expected<std::filesystem::path, FileError> open_project_root(std::string_view folder);

/// True when `path` is `root` or lies below it, compared by whole components.
bool is_within_root(const std::filesystem::path& root, const std::filesystem::path& path);

/// The canonical path of the existing entry `components` names below `root`
/// (reading side: links are resolved). A missing entry goes through
/// describe_io_error; a result outside the root gives "Symlink escapes the
/// project directory." (PathRefused).
std::expected<std::filesystem::path, FileError> resolve_inside_root(const std::filesystem::path& root,
                                                                    const RelativePath& components);

/// Opens a regular file for reading. A folder, a link or any other
/// non-regular entry (FIFO, socket, device) gives "Not a regular file."
/// (NotRegularFile), looked at before the open (so nothing but a regular file
/// is ever opened) and again through the descriptor (so a swap in between is
/// refused too). Other failures go through describe_io_error.
std::expected<common::os::UniqueFd, FileError> open_regular_file(const std::filesystem::path& path);

/// open_regular_file for a path from resolve_inside_root, opened below the
/// root without following any link on the way: a folder swapped for a link
/// after the path was resolved cannot lead the open out of the project.
std::expected<common::os::UniqueFd, FileError> open_regular_file_inside(const std::filesystem::path& root,
                                                                        const std::filesystem::path& resolved);

/// Opens a resolved folder below the root the same way, for listing. A file
/// or a link gives "Not a directory." (InvalidArgument).
std::expected<common::os::UniqueFd, FileError> open_directory_inside(const std::filesystem::path& root,
                                                                     const std::filesystem::path& resolved);

inline constexpr const char* kNotADirectoryText = "Not a directory.";

}  // namespace brackmoor::files
