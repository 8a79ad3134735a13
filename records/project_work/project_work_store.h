// project-work.sqlite, the project work board's database: the store handle
// with its lock and closed state, opening, the write frame, and closing.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"
#include "records/storage/store_lock.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace brackmoor::records {

inline constexpr std::string_view kProjectWorkFileName = "project-work.sqlite";
inline constexpr std::string_view kProjectWorkLockPoisonedText = "Project work lock poisoned";
inline constexpr std::string_view kProjectWorkClosedText = "Project work store is closed";

/// The project work board's store: the database path and one lock over the
/// open connection, which closing takes out for good. Every operation of the
/// board holds the lock from its first statement to its last. Blocking.
class ProjectWorkStore {
 public:
  using Connection = common::sqlite::Connection;

  ProjectWorkStore(std::filesystem::path database_path, Connection connection);
  ProjectWorkStore(const ProjectWorkStore&) = delete;
  ProjectWorkStore& operator=(const ProjectWorkStore&) = delete;

  /// The data folder's project-work.sqlite.
  const std::filesystem::path& database_path() const noexcept { return database_path_; }

  /// Takes the store and runs `operation(connection)`, which answers a
  /// std::expected with a text error: "Project work lock poisoned", "Project
  /// work store is closed", or the operation's answer. An operation that
  /// throws poisons the lock.
  template <class Operation>
  auto run(Operation&& operation) -> std::invoke_result_t<Operation, Connection&> {
    return lock_.run(std::forward<Operation>(operation));
  }

  /// The write frame of every write of the board: takes the store and runs
  /// `body(connection)` between "BEGIN IMMEDIATE" and "COMMIT"; a failing
  /// body is rolled back and nothing of it is kept.
  template <class Body>
  auto write(Body&& body) -> std::invoke_result_t<Body, Connection&> {
    return lock_.write(common::sqlite::TransactionMode::Immediate, std::forward<Body>(body));
  }

  /// Whether an operation left by an exception while holding the lock.
  bool poisoned() const noexcept { return lock_.poisoned(); }

 private:
  friend common::Status close_project_work_store(ProjectWorkStore& store);

  std::filesystem::path database_path_;
  StoreLock lock_;
};

/// Opens the data folder's project-work.sqlite: checks the data folder
/// (created when missing), opens the file with open_sqlite_store_file and
/// runs the opening batch, closing the connection when that fails. The
/// failing step's text. Blocking; called once at the application start.
common::Result<std::shared_ptr<ProjectWorkStore>> open_project_work_store(const std::filesystem::path& data_folder);

/// Closes the store for good: "Project work lock poisoned" when the lock is
/// broken; otherwise takes the connection out, checkpoints the log with
/// TRUNCATE and closes the connection even when that fails (its text is
/// then the answer). A closed store succeeds and does nothing.
common::Status close_project_work_store(ProjectWorkStore& store);

}  // namespace brackmoor::records
