// The in-memory table of the remote API's writes: one entry per caller's
// credential and request_id, pending while its one owner runs the write,
// then completed with the exact reply every repeat receives for a day.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/guarded.h"
#include "common/async/notifier.h"
#include "common/async/task.h"
#include "remote/wire/records.h"
#include "remote/wire/uuid.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

namespace brackmoor::remote {

/// A write's key: who asks, and which of its writes.
struct IdempotencyKey {
  Uuid credential_id;
  Uuid request_id;
  friend bool operator==(const IdempotencyKey&, const IdempotencyKey&) = default;
};

struct IdempotencyKeyHash {
  std::size_t operator()(const IdempotencyKey& key) const noexcept;
};

inline constexpr std::size_t kIdempotencyEntries = 1'024;
inline constexpr std::chrono::seconds kIdempotencyLifetime{86'400};

class IdempotencyTable;

/// The ownership of a pending entry. Completed at most once; dropped before
/// that (its request went away) it leaves outcome_unknown for the repeats.
class [[nodiscard]] IdempotencyClaim {
 public:
  IdempotencyClaim(IdempotencyClaim&& other) noexcept;
  IdempotencyClaim& operator=(IdempotencyClaim&&) = delete;
  IdempotencyClaim(const IdempotencyClaim&) = delete;
  IdempotencyClaim& operator=(const IdempotencyClaim&) = delete;
  /// Abandons the entry unless it was completed.
  ~IdempotencyClaim();

  /// Records the reply for the key and wakes the requests waiting on it.
  void complete(std::uint16_t status, std::string body);

 private:
  friend class IdempotencyTable;
  IdempotencyClaim(std::shared_ptr<IdempotencyTable> table, IdempotencyKey key, std::uint64_t serial);

  std::shared_ptr<IdempotencyTable> table_;
  IdempotencyKey key_;
  /// Which pending entry of the key is this claim's.
  std::uint64_t serial_ = 0;
};

/// A recorded reply of the same request.
struct IdempotencyReplay {
  std::uint16_t status = 0;
  std::string body;
};

/// The same request is still running: wait for its entry to change.
struct IdempotencyWait {
  common::async::Notifier signal;
  /// The signal's generation while the entry was seen pending.
  std::uint64_t seen = 0;
};

/// The key holds another request.
struct IdempotencyReused {};
/// No room for a new key.
struct IdempotencyFull {};

using IdempotencyOutcome =
    std::variant<IdempotencyClaim, IdempotencyReplay, IdempotencyWait, IdempotencyReused, IdempotencyFull>;

/// How a wait for a pending entry ended.
enum class WaitEnd : std::uint8_t { Changed, TimedOut, Cancelled };

/// Waits until the entry changes (completed, abandoned or purged), `limit`
/// passes or `cancel` fires.
common::async::Task<WaitEnd> wait_for_change(IdempotencyWait wait, std::chrono::steady_clock::duration limit,
                                             common::async::CancellationToken cancel);

class IdempotencyTable : public std::enable_shared_from_this<IdempotencyTable> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// An empty table on the steady clock, or on `clock` (tests).
  static std::shared_ptr<IdempotencyTable> create(Clock clock = {});

  /// Purges entries a day old, then decides the request's way: Owner of a
  /// new pending entry, Replay, Wait, Reused or Full.
  IdempotencyOutcome claim(const IdempotencyKey& key, const Digest& digest);

  /// Entries held, pending and completed (diagnostics).
  std::size_t size();
  /// Requests waiting on the key's entry right now (diagnostics).
  std::size_t waiting(const IdempotencyKey& key);

 private:
  friend class IdempotencyClaim;
  explicit IdempotencyTable(Clock clock);

  using Instant = std::chrono::steady_clock::time_point;
  struct Entry {
    Digest digest{};
    /// Pending until it holds a reply.
    bool completed = false;
    std::uint16_t status = 0;
    std::string body;
    /// Created while pending, completed once completed.
    Instant since;
    /// Told of every change of the entry, its removal included.
    common::async::Notifier signal;
    /// Tells the claim of this pending entry from a later owner of the key.
    std::uint64_t serial = 0;
  };

  /// Completes the claim's entry if the key still holds it pending.
  void finish(const IdempotencyKey& key, std::uint64_t serial, std::uint16_t status, std::string body);

  Clock clock_;
  struct Table {
    std::uint64_t next_serial = 0;
    std::unordered_map<IdempotencyKey, Entry, IdempotencyKeyHash> entries;
  };
  common::async::Guarded<Table> table_;
};

}  // namespace brackmoor::remote
