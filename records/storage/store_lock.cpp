// Taking and closing a store with one connection.
#include "records/storage/store_lock.h"

namespace brackmoor::records {

// Poison is answered before closedness, since the optional may only be read under a sound lock. An
// early return destroys the local hold and so releases the lock; success moves it to the caller.
common::Result<StoreLock::Held> StoreLock::take() {
  auto held = lock_.take();
  if (!held) return std::unexpected(std::move(held.error()));
  const std::optional<Connection>& connection = **held;
  if (!connection) return std::unexpected(common::CoreError::storage(std::string(closed_text_)));
  return Held(std::move(*held));
}

common::Status StoreLock::close() {
  auto held = lock_.take();
  if (!held) return std::unexpected(std::move(held.error()));
  // Emptied before the checkpoint, so whatever fails below, later takes find the store closed.
  std::optional<Connection> connection = std::exchange(**held, std::nullopt);
  if (!connection) return {};
  auto checkpoint = connection->execute(kWalCheckpointTruncateSql);
  auto closed = connection->close();
  if (!checkpoint) return common::sqlite::storage_error(std::move(checkpoint.error()));
  if (!closed) return common::sqlite::storage_error(std::move(closed.error()));
  return {};
}

}  // namespace brackmoor::records
