// What the cloud storage remembers of the user's browsing, in memory only:
// the folders a listing showed (only those may be opened next), the entries
// it showed (only those may be picked later), and the one SFTP host key a
// test or listing observed last, which a trust within five minutes pins.
// A save or removal of a connection forgets all of it.
#pragma once

#include "cloud/records/cloud_link.h"
#include "common/async/ranked_guarded.h"

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace brackmoor::cloud {

/// How long an observed host key may be trusted after it was seen.
inline constexpr std::chrono::seconds kHostKeyObservationLife{300};
/// The longest entry name and id a listing keeps, in bytes.
inline constexpr std::size_t kMostListedNameBytes = 1024;
inline constexpr std::size_t kMostListedIdBytes = 4096;

/// The host key a test or a listing of one connection observed.
struct HostKeyObservation {
  std::string connection_id;
  std::string fingerprint;
  std::chrono::steady_clock::time_point at;
};

/// The files a user is asked to confirm for deletion, as a plan made them.
struct PendingDeletePlan {
  std::string connection_id;
  /// In deletion order, as the browse cache held them.
  std::vector<CloudEntry> entries;
  std::chrono::steady_clock::time_point created_at;
};

/// The browse cache's lock and the openable folders', in the one order in
/// which a thread holds them together (while a listing records).
enum class ConnectionCacheLock : unsigned { Browse = 0, Openable = 1 };

}  // namespace brackmoor::cloud

template <>
struct brackmoor::common::async::LockOrder<brackmoor::cloud::ConnectionCacheLock> {
  static constexpr std::array<const char*, 2> names = {"the browse cache's lock", "the openable folders' lock"};
};

namespace brackmoor::cloud {

/// Each part behind a lock of its own; no two are held at once except the
/// browse cache's and then the openable folders' while a listing records.
class ConnectionCaches {
 public:
  /// Whether a listing of the connection showed `folder`.
  bool folder_openable(std::string_view connection_id, std::string_view folder) const;
  /// Records a listing of `folder`: the folder and each kept folder entry
  /// become openable, each kept entry goes into the browse cache. Keeps the
  /// entries that may be shown (name and id within their limits, no NUL,
  /// line feed or carriage return, the name neither "." nor ".."), in order.
  std::vector<CloudEntry> record_listing(std::string_view connection_id, std::string_view folder,
                                         std::vector<CloudEntry> entries);
  /// The entry last listed under that key.
  std::optional<CloudEntry> browsed_entry(std::string_view connection_id, std::string_view entry_id) const;

  /// Replaces the pending observation.
  void observe_host_key(HostKeyObservation observation);
  /// The pending observation, when there is one.
  std::optional<HostKeyObservation> pending_host_key() const;
  /// Drops the pending observation when it is still `observation`.
  void settle_host_key(const HostKeyObservation& observation);

  /// Keeps `plan` under `token` (one kept under it before is replaced).
  void store_delete_plan(std::string token, PendingDeletePlan plan);
  /// Takes out the plan kept under `token`; of two callers, one gets it.
  std::optional<PendingDeletePlan> take_delete_plan(std::string_view token);
  /// Empties the browse cache, then the openable folders, then drops the
  /// pending observation and the pending delete plans, each under its own
  /// lock in turn.
  void reset();

 private:
  // Hashes any text alike, so that a lookup by a view builds no string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  template <class Value>
  using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
  using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

  /// Connection id, then entry id.
  mutable common::async::RankedGuarded<TextMap<TextMap<CloudEntry>>, ConnectionCacheLock::Browse> browsed_;
  /// Connection id, then the folders.
  mutable common::async::RankedGuarded<TextMap<TextSet>, ConnectionCacheLock::Openable> openable_;
  mutable common::async::Guarded<std::optional<HostKeyObservation>> observation_;
  common::async::Guarded<std::map<std::string, PendingDeletePlan, std::less<>>> delete_plans_;
};

/// Whether `observation` allows pinning `fingerprint` on `connection_id`
/// at `now`: the same connection and fingerprint, byte for byte, seen at
/// most 300 s before.
bool host_key_trustable(const HostKeyObservation& observation, std::string_view connection_id,
                        std::string_view fingerprint, std::chrono::steady_clock::time_point now);

}  // namespace brackmoor::cloud
