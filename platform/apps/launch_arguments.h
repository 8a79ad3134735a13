// The argument lists an application is started with (a desktop entry's
// Exec field codes expanded for a file or a link) and the checks on a file
// to open and on an application the user picked. Nothing here starts a
// process.
#pragma once

#include "platform/apps/app_discovery.h"
#include "platform/cancel/operation_error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::platform {

inline constexpr const char* kCouldNotEncodeFilePathText = "Could not encode the file path for this application.";
inline constexpr const char* kIconFieldCodeText = "The desktop icon field code must be a complete argument.";
inline constexpr const char* kMalformedFieldCodeText = "Malformed desktop application field code.";
inline constexpr const char* kChooseValidFileText = "Choose a valid file to open.";
inline constexpr const char* kChooseValidApplicationText = "Choose a valid application.";
inline constexpr const char* kChooseExecutableApplicationText = "Choose an executable application.";
inline constexpr const char* kChooseMacApplicationText = "Choose a macOS application.";

/// The file URL of an absolute path ("file:///a%20b.txt"); none for a
/// relative path.
std::optional<std::string> file_url_from_path(const std::filesystem::path& path);

/// The arguments after the program for opening `file` with a listed
/// application: %f/%F the path and %u/%U its file URL, each placed once as
/// one argument; the path appended last when no code placed it. Invalid
/// with the texts above.
OperationResult<std::vector<std::string>> expand_desktop_exec_for_file(
    std::string_view name, const std::optional<std::filesystem::path>& desktop_file,
    const std::vector<std::string>& arguments, const std::filesystem::path& file);

/// The same for a link (a sign-in address): %u/%U the link, file codes removed.
OperationResult<std::vector<std::string>> expand_desktop_exec(std::string_view name,
                                                              const std::optional<std::filesystem::path>& desktop_file,
                                                              const std::vector<std::string>& arguments,
                                                              std::string_view link);

/// An absolute path without control characters, else Invalid "Choose a valid file to open.".
OperationResult<void> check_file_to_open(const std::filesystem::path& path);

/// An application the user picked: an absolute path without control
/// characters ("Choose a valid application."), naming an executable regular
/// file, links followed ("Choose an executable application."). A macOS
/// context asks for an application bundle ("Choose a macOS application.").
OperationResult<void> check_chosen_application(const std::filesystem::path& path, DiscoveryPlatform platform);

/// A detected program: an absolute path without control characters naming
/// a regular file (links followed) with the user's execute bit.
bool is_launchable_executable(const std::filesystem::path& path);

/// Whether a listed application is still there: a folder for a bundle, a
/// regular file otherwise (links followed).
bool listed_application_exists(const std::filesystem::path& path, bool bundle);

}  // namespace brackmoor::platform
