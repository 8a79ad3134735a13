// The write frame's transaction: begin, commit, roll back.
#include "common/sqlite/write_transaction.h"

#include "common/sqlite/statement_internal.h"

namespace brackmoor::common::sqlite::detail {

SqliteResult<OpenTransaction> OpenTransaction::begin(Connection& connection, TransactionMode mode) {
  const std::string_view begin_sql = mode == TransactionMode::Immediate ? kBeginImmediateSql : kBeginDeferredSql;
  if (auto begun = connection.execute(begin_sql); !begun) return std::unexpected(std::move(begun.error()));
  return OpenTransaction(connection);
}

SqliteStatus OpenTransaction::commit() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return std::unexpected(misuse_error(kConnectionClosedText));
  auto committed = connection->execute(kCommitSql);
  if (!committed && !connection->autocommit()) (void)connection->execute(kRollbackSql);
  return committed;
}

void OpenTransaction::roll_back() noexcept {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr || connection->autocommit()) return;
  try {
    (void)connection->execute(kRollbackSql);
  } catch (...) {
    // Only an allocation of the error text can throw here; the transaction
    // is then left for the connection's close to roll back.
  }
}

}  // namespace brackmoor::common::sqlite::detail
