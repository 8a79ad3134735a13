// Opening a store's database file: resolve the folder, refuse anything but a
// regular file at the path, open without following links, look again.
#include "records/storage/store_file.h"

#include "common/os/files.h"
#include "records/storage/storage_checks.h"

#include <system_error>

namespace brackmoor::records {

namespace store_file_detail {

// What is at the database path may be nothing (yet) or a regular file; a
// folder, a link or any other kind of file is refused.
common::Status refuse_non_regular(const std::filesystem::path& path) {
  auto kind = common::os::entry_kind(path);
  if (!kind) return std::unexpected(common::CoreError::storage(common::os::describe_error(kind.error())));
  if (*kind == common::os::EntryKind::Regular || *kind == common::os::EntryKind::Missing) return {};
  return std::unexpected(common::CoreError::storage(std::string(kDatabasePathNotRegularText)));
}

}  // namespace store_file_detail

common::Result<common::sqlite::Connection> open_sqlite_store_file(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty()) return std::unexpected(common::CoreError::storage(std::string(kDatabasePathNoFileText)));
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code resolve_error;
  const std::filesystem::path real_folder = std::filesystem::canonical(folder, resolve_error);
  if (resolve_error) return std::unexpected(common::CoreError::storage(common::os::describe_error(resolve_error)));
  const std::filesystem::path file = real_folder / name;

  if (auto before = store_file_detail::refuse_non_regular(file); !before) {
    return std::unexpected(std::move(before.error()));
  }
  common::sqlite::OpenOptions options;
  options.create = true;
  options.no_follow = true;
  auto connection = common::sqlite::Connection::open(file, options);
  if (!connection) return common::sqlite::storage_error(std::move(connection.error()));
  // Looked at again: something may have been swapped in while SQLite opened
  // it; now it must be there. The connection closes with a failure.
  if (auto after = store_file_detail::refuse_non_regular(file); !after) {
    return std::unexpected(std::move(after.error()));
  }
  if (auto regular = ensure_regular_storage_file(file); !regular) return std::unexpected(std::move(regular.error()));
  return std::move(*connection);
}

}  // namespace brackmoor::records
