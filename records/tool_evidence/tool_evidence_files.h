// The folder and file names of stored tool results, shared by the write and
// the read.
#pragma once

#include "common/errors/core_error.h"
#include "common/os/files.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brackmoor::records {

/// Makes sure the evidence folder is a real directory: its parent through the
/// storage folder check, the folder itself created (0700) when missing. The
/// folder's entry in its parent is flushed once, while `entry_synced` is
/// false (which it then sets). Answers the folder opened without following a
/// link, so the file work that follows cannot be redirected by a folder
/// swapped for a link.
common::Result<common::os::UniqueFd> ensure_tool_evidence_directory(const std::filesystem::path& folder,
                                                                    bool& entry_synced);

/// The file of result `id` in `folder`: "<id>.json". The id must be exactly 36
/// hexadecimal digits (either case) and hyphens, else "Invalid tool result
/// reference.".
common::Result<std::filesystem::path> tool_evidence_path(const std::filesystem::path& folder, std::string_view id);

}  // namespace brackmoor::records
