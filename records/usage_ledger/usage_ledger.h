// The usage ledger: usage-ledger.sqlite in the data folder, the permanent
// record of the token usage of every model request. One connection behind
// one lock; every operation takes the lock, refuses a poisoned lock or a
// closed ledger, and runs with the connection until it is done.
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
#include <vector>

namespace brackmoor::records {

inline constexpr std::string_view kUsageLedgerFileName = "usage-ledger.sqlite";
inline constexpr std::string_view kUsageLedgerPoisonedText = "Usage ledger lock poisoned";
inline constexpr std::string_view kUsageLedgerClosedText = "Usage ledger is closed";
/// The reserved project id of usage outside any project, and its name when
/// none was given.
inline constexpr std::string_view kUnassignedProjectId = "__unassigned__";
inline constexpr std::string_view kUnassignedProjectName = "Unassigned";

/// The usage ledger store: the one connection to usage-ledger.sqlite behind
/// its lock, present while the ledger is open. Shared by every thread that
/// records or reads usage; all of it blocks.
class UsageLedger {
 public:
  /// An open ledger over `connection` (see open_usage_ledger).
  explicit UsageLedger(common::sqlite::Connection connection);
  UsageLedger(const UsageLedger&) = delete;
  UsageLedger& operator=(const UsageLedger&) = delete;

  /// Runs `work(connection)` under the lock and returns its result, a
  /// result whose error is a storage error: "Usage ledger lock poisoned"
  /// instead when a holder left the lock by an exception, "Usage ledger is
  /// closed" after close_usage_ledger. An exception out of `work` poisons
  /// the lock and passes on.
  template <class Work>
  auto with_connection(Work&& work) -> std::invoke_result_t<Work, common::sqlite::Connection&> {
    return lock_.run(std::forward<Work>(work));
  }

  /// The ledger's lock over its connection; close_usage_ledger closes it.
  StoreLock& lock() noexcept { return lock_; }

 private:
  StoreLock lock_;
};

/// Opens the ledger in `data_folder`: checks the folder (creating it when
/// missing), opens or creates usage-ledger.sqlite, runs the pragmas and
/// creates the tables, upgrades an older schema and writes the first-tracked
/// time once. The failing step's text, SQLite's own for database failures.
common::Result<std::unique_ptr<UsageLedger>> open_usage_ledger(const std::filesystem::path& data_folder);

/// The part of the open that works on the connection: the pragmas and
/// tables, the upgrade of an older schema and the first-tracked time.
common::Status prepare_usage_ledger(common::sqlite::Connection& connection);

/// Closes the ledger: checkpoints the write-ahead log into the file (TRUNCATE)
/// and closes the connection, also when the checkpoint fails (whose text is
/// returned). A closed ledger stays closed; a second close does nothing.
common::Status close_usage_ledger(UsageLedger& ledger);

/// Whether the `requests` columns (as read_table_columns gives them) include
/// the partial flag that older ledgers lack.
bool has_partial_column(const std::vector<std::string>& columns);

/// Writes the time tracking began, unless the ledger holds one already.
common::sqlite::SqliteStatus record_first_tracked_at(common::sqlite::Connection& connection,
                                                     std::string_view time_text);

}  // namespace brackmoor::records
