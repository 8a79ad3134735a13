// The archives of deleted projects: "project-delete" writes each project
// with its chats into the data folder's removed-projects, and whatever the
// chats keep outside the workspace (their stored tool results, their images
// and attachments, their command jobs) stays for them there.
#pragma once

#include "app-core/mutate_projects/kept_chats.h"

#include <filesystem>
#include <optional>

namespace brackmoor::core {

/// The folder of the data folder that keeps deleted projects.
inline constexpr const char* kRemovedProjectsFolder = "removed-projects";

/// The chats every archive of the data folder holds, with the records they
/// name; none when an archive cannot be read whole (what it holds is then
/// unknown). No folder holds no chats. Blocking.
std::optional<KeptChats> archived_chats(const std::filesystem::path& data_dir);

}  // namespace brackmoor::core
