// The archives of deleted projects: "project-delete" writes each project
// with its chats into the data folder's removed-projects, and whatever the
// chats keep outside the workspace (their stored tool results) stays for
// them there.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace brackmoor::core {

/// The folder of the data folder that keeps deleted projects.
inline constexpr const char* kRemovedProjectsFolder = "removed-projects";

/// The ids of the chats every archive of the data folder holds; none when
/// an archive cannot be read whole (what it holds is then unknown). No
/// folder holds no chats. Blocking.
std::optional<std::set<std::string>> archived_chat_ids(const std::filesystem::path& data_dir);

}  // namespace brackmoor::core
