// A profile backup: before a release starts on trial, the app-owned entries
// of the data folder are copied into a fresh backup folder, every copied
// file and folder is listed in inventory.sqlite, and snapshot.json, written
// last, records each entry and pins the finished database.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string_view>

#include "updates/update_error.h"

namespace brackmoor::updates {

/// The data-folder entries a profile backup covers, in the order they are
/// processed; a name with "/" lies below the data folder's "cloud-storage".
inline constexpr std::array<std::string_view, 25> kAppOwnedEntries{
    "workspace.json",
    "settings.json",
    "app-lock.json",
    "subagents.json",
    "project-work.sqlite",
    "project-work.sqlite-wal",
    "project-work.sqlite-shm",
    "usage-ledger.sqlite",
    "usage-ledger.sqlite-wal",
    "usage-ledger.sqlite-shm",
    "chat-search.sqlite",
    "chat-search.sqlite-wal",
    "chat-search.sqlite-shm",
    "vault",
    "tool-results",
    "command-jobs",
    "files",
    "images",
    "saved-changes",
    "removed-projects",
    "Local State",
    "cloud-storage/connections.enc",
    "cloud-storage/links.json",
    "pets",
    "local-history",
};

/// The entry that only the indexed backup format covers.
inline constexpr std::string_view kIndexedOnlyEntry = "local-history";

/// Copies the app-owned entries of `data_folder` into the new folder
/// `backup_folder` (0700 folders, 0600 files), lists them in its
/// inventory.sqlite and writes snapshot.json as the last act, after one
/// flush of the file system. On failure the partly filled folder stays for
/// the caller to remove; the data folder is only read.
std::expected<void, UpdateError> create_profile_backup(const std::filesystem::path& data_folder,
                                                       const std::filesystem::path& backup_folder);

/// Makes every folder between `root` and the parent of `path` exist as a
/// real directory (0700), creating missing ones one level at a time;
/// `root` itself is not examined.
std::expected<void, UpdateError> ensure_profile_parent_dirs(const std::filesystem::path& root,
                                                            const std::filesystem::path& path);

}  // namespace brackmoor::updates
