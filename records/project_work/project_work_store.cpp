/*
 * Opens the project-work database in a data folder and hands out a shared store whose lock holds
 * the connection.
 */
#include "records/project_work/project_work_store.h"

#include "records/project_work/project_work_schema.h"
#include "records/storage/storage_checks.h"
#include "records/storage/store_file.h"

namespace brackmoor::records {

ProjectWorkStore::ProjectWorkStore(std::filesystem::path database_path, Connection connection)
    : database_path_(std::move(database_path)),
      lock_(StoreLockTexts{kProjectWorkLockPoisonedText, kProjectWorkClosedText}, std::move(connection)) {}

common::Result<std::shared_ptr<ProjectWorkStore>> open_project_work_store(const std::filesystem::path& data_folder) {
  // The folder comes first, because SQLite creates a missing file but not a missing folder. The
  // store is built only after the batch has succeeded, so a caller never gets one without its
  // tables.
  if (auto folder = ensure_storage_directory(data_folder); !folder) return std::unexpected(std::move(folder.error()));
  std::filesystem::path database_path = data_folder / kProjectWorkFileName;
  auto connection = open_sqlite_store_file(database_path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // A failed batch drops the connection here, which closes it.
  if (auto batch = run_project_work_batch(*connection); !batch) return std::unexpected(std::move(batch.error()));
  return std::make_shared<ProjectWorkStore>(std::move(database_path), std::move(*connection));
}

// Closes through the lock, since the connection was moved into it and is held nowhere else.
common::Status close_project_work_store(ProjectWorkStore& store) { return store.lock_.close(); }

}  // namespace brackmoor::records
