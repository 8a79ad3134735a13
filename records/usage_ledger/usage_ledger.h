// The usage ledger: usage-ledger.sqlite in the data folder, the permanent
// record of the token usage of every model request. One connection behind
// one lock; every operation takes the lock, refuses a poisoned lock or a
// closed ledger, and runs with the connection until it is done.
#pragma once

#include "common/sqlite/sqlite.h"

#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brackmoor::records {

inline constexpr std::string_view kUsageLedgerFileName = "usage-ledger.sqlite";
inline constexpr std::string_view kUsageLedgerPoisonedText = "Usage ledger lock poisoned";
inline constexpr std::string_view kUsageLedgerClosedText = "Usage ledger is closed";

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
  /// std::expected<T, std::string>: "Usage ledger lock poisoned" instead when
  /// a holder left the lock by an exception, "Usage ledger is closed" after
  /// close_usage_ledger. An exception out of `work` poisons the lock and
  /// passes on.
  template <class Work>
  auto with_connection(Work&& work) -> std::invoke_result_t<Work, common::sqlite::Connection&>;

  /// Takes the connection out under the lock, leaving the ledger closed for
  /// good; none when it was closed already. "Usage ledger lock poisoned" when
  /// the lock is poisoned (nothing changes then).
  std::expected<std::optional<common::sqlite::Connection>, std::string> take_connection();

 private:
  /// Marks the lock poisoned when its holder leaves by an exception.
  class PoisonOnUnwind {
   public:
    explicit PoisonOnUnwind(bool& poisoned) : poisoned_(poisoned), uncaught_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > uncaught_) poisoned_ = true;
    }

   private:
    bool& poisoned_;
    int uncaught_;
  };

  std::mutex mutex_;
  bool poisoned_ = false;                                 // guarded by mutex_
  std::optional<common::sqlite::Connection> connection_;  // guarded by mutex_
};

template <class Work>
auto UsageLedger::with_connection(Work&& work) -> std::invoke_result_t<Work, common::sqlite::Connection&> {
  using Result = std::invoke_result_t<Work, common::sqlite::Connection&>;
  std::lock_guard<std::mutex> held(mutex_);
  if (poisoned_) return Result(std::unexpect, std::string(kUsageLedgerPoisonedText));
  if (!connection_) return Result(std::unexpect, std::string(kUsageLedgerClosedText));
  PoisonOnUnwind guard(poisoned_);
  return std::invoke(std::forward<Work>(work), *connection_);
}

/// Opens the ledger in `data_folder`: checks the folder (creating it when
/// missing), opens or creates usage-ledger.sqlite, runs the pragmas and
/// creates the tables, upgrades an older schema and writes the first-tracked
/// time once. The failing step's text, SQLite's own for database failures.
std::expected<std::unique_ptr<UsageLedger>, std::string> open_usage_ledger(const std::filesystem::path& data_folder);

/// Closes the ledger: checkpoints the write-ahead log into the file (TRUNCATE)
/// and closes the connection, also when the checkpoint fails (whose text is
/// returned). A closed ledger stays closed; a second close does nothing.
std::expected<void, std::string> close_usage_ledger(UsageLedger& ledger);

/// Whether the `requests` columns (as read_table_columns gives them) include
/// the partial flag that older ledgers lack.
bool has_partial_column(const std::vector<std::string>& columns);

/// Writes the time tracking began, unless the ledger holds one already.
common::sqlite::SqliteStatus record_first_tracked_at(common::sqlite::Connection& connection,
                                                     std::string_view time_text);

}  // namespace brackmoor::records

