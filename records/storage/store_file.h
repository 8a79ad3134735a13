// The one opener of the record stores' database files.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brackmoor::records {

inline constexpr std::string_view kDatabasePathNoFileText = "Database path must name a file";
inline constexpr std::string_view kDatabasePathNotRegularText = "Database path must be a regular file";

/// Opens the database file at `path` read-write, creating it when missing,
/// without following links and without SQLite's per-connection mutex. The
/// path's folder is resolved to its real path first; what is at the path
/// must be a regular file (or nothing) before and after opening. Sets no
/// pragma: each store's first batch sets its own. Answers SQLite's or the
/// system's text, "Database path must name a file", "Database path must be a
/// regular file" or "Storage file must be a regular file". Blocking.
common::Result<common::sqlite::Connection> open_sqlite_store_file(const std::filesystem::path& path);

}  // namespace brackmoor::records
