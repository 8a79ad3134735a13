// inventory.sqlite, the index of a profile backup: one row per file and
// folder copied, tied to the backup by the snapshot's catalog, and the
// check that backup folder and index agree exactly before a restore.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/sqlite/sqlite.h"
#include "updates/profile_snapshot.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

/// "QXBK" read as a big-endian 32-bit integer.
inline constexpr std::int64_t kBackupApplicationId = 0x5158424B;
/// The index's file name inside the backup folder.
inline constexpr std::string_view kBackupInventoryName = "inventory.sqlite";
/// The snapshot's file name inside the backup folder.
inline constexpr std::string_view kSnapshotName = "snapshot.json";

/// Creates `path` new (0600, never over an existing file), opens it and
/// starts the one transaction all rows are written in.
std::expected<common::sqlite::Connection, UpdateError> create_backup_inventory(
    const std::filesystem::path& path);

/// One row: size as unsigned decimal text, the hash empty for a folder.
std::expected<void, UpdateError> insert_inventory_row(common::sqlite::Connection& connection,
                                                      std::string_view path, std::string_view kind,
                                                      std::uint64_t size, std::string_view hash);

/// A folder row for an ancestor of an entry name, once however often asked.
std::expected<void, UpdateError> insert_inventory_ancestor(common::sqlite::Connection& connection,
                                                           std::string_view path);

/// Commits, counts the rows and closes: the catalog's `records`.
std::expected<std::uint64_t, UpdateError> finish_backup_inventory(
    common::sqlite::Connection& connection);

/// The backup-relative path of `path` below `root`, components joined by
/// "/": "backup path escaped root", "unsafe profile path".
std::expected<std::string, UpdateError> inventory_relative_path(const std::filesystem::path& root,
                                                                const std::filesystem::path& path);

/// Whether a backup-relative path belongs to a present snapshot entry: the
/// entry itself, a folder on the way to it, or inside an indexed folder.
bool is_owned_backup_path(std::string_view path, const ProfileSnapshot& snapshot);

/// The database is exactly the catalog's, and the backup folder and its rows
/// agree file by file and folder by folder, nothing missing, nothing extra.
std::expected<void, UpdateError> verify_backup_inventory(const std::filesystem::path& backup_folder,
                                                         const ProfileSnapshot& snapshot);

}  // namespace brackmoor::updates
