// The entries a page recorded (console calls, exceptions, dialogs; or its
// intercepted requests), kept per DevTools target and bounded both ways.
#pragma once

#include "common/async/guarded.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brackmoor::browser {

/// The most entries one target's queue keeps; the oldest go first.
inline constexpr std::size_t kEntriesPerTarget = 100;
/// The most targets a store keeps queues for; entries of further targets are dropped.
inline constexpr std::size_t kEntryStoreTargets = 24;

/// One recorded entry of a page.
struct ConsoleEntry {
  /// The console call's type ("log", "error", ...), "error" for an uncaught
  /// exception, "dialog" for a dialog, "request" for an intercepted request.
  std::string level;
  /// At most 4,000 bytes, cut at a character boundary.
  std::string message;
  /// Where the entry comes from: at most 1,000 bytes (2,048 for a request's address).
  std::string source;
  /// The one-based line, where there is one.
  std::optional<std::int64_t> line;
  /// When it was recorded, in milliseconds since the Unix epoch.
  std::uint64_t at_ms = 0;
};

/// Queues of entries per target id, oldest first, behind a plain mutex held
/// for one append or one copy, never across a wait.
class EntryStore {
 public:
  /// Appends `entry` to `target`'s queue (made when missing, unless 24
  /// targets have one: then the entry is dropped) and trims the queue to
  /// its last 100 entries.
  void record(const std::string& target, ConsoleEntry entry);
  /// A copy of `target`'s queue, oldest first.
  std::vector<ConsoleEntry> entries(const std::string& target) const;
  /// How many targets have a queue.
  std::size_t target_count() const;

 private:
  mutable common::async::Guarded<std::unordered_map<std::string, std::deque<ConsoleEntry>>> queues_;
};

/// Records `entry` for `target` in `store` (EntryStore::record).
void record_console_entry(EntryStore& store, const std::string& target, ConsoleEntry entry);

}  // namespace brackmoor::browser
