// The listings of installed editors (open-with) and browsers (sign-in): one
// per kind, scanned by one caller at a time, cached for 300 seconds, each
// entry with a salted id that stays the same between rescans of one run.
#pragma once

#include "common/async/task.h"
#include "platform/apps/app_discovery.h"
#include "platform/cancel/cancel_flag.h"
#include "platform/cancel/operation_error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::platform {

/// How long a listing answers from its cache.
inline constexpr std::chrono::seconds kListingFreshFor{300};
inline constexpr const char* kApplicationDiscoveryFailedText = "Application discovery failed.";
/// A listed editor's id that is unknown even after a rescan.
inline constexpr const char* kApplicationNoLongerAvailableText =
    "That application is no longer available. Refresh the Open with menu.";
/// A listed editor whose program is gone.
inline constexpr const char* kApplicationMovedText = "This application was moved or removed.";
/// A listed browser's id that is unknown even after a rescan.
inline constexpr const char* kBrowserNoLongerAvailableText = "That browser is no longer available.";
/// A listed browser whose program is gone.
inline constexpr const char* kBrowserMovedText = "This browser was moved or removed.";

/// 32 bytes that tell one listing (one discovery state) from every other.
using InstanceId = std::array<std::uint8_t, 32>;

/// SHA-256 of the time (nanoseconds since 1970 as 16 bytes, 0 before it),
/// the process id (4 bytes) and `counter` (8 bytes), each least significant
/// byte first.
InstanceId instance_id_from(std::chrono::system_clock::time_point now, std::uint32_t process_id, std::uint64_t counter);
/// A fresh id from the clock, this process's id and the next value of the
/// process-wide counter (1 for the first id of a process).
InstanceId new_instance_id();

/// The id of an entry: the first 12 bytes of SHA-256(salt ‖ key) as 24
/// lower-case hex digits.
std::string listing_id(const InstanceId& salt, std::string_view key);

/// One menu entry and what is needed to start it.
struct ListingEntry {
  std::string id;                                     ///< 24 lower-case hex digits
  std::string name;                                   ///< at most 180 characters
  std::string icon;                                   ///< "data:image/png;base64,…" or empty
  std::filesystem::path path;                         ///< the program file (or bundle folder)
  std::vector<std::string> arguments;                 ///< as scanned
  std::optional<std::filesystem::path> desktop_file;  ///< as scanned
  bool bundle = false;                                ///< as scanned
  bool operator==(const ListingEntry&) const = default;
};

/// Draws one application's icon: a data URL, none for no icon, or an error
/// (every error but Cancelled leaves the entry without an icon).
using IconSource = std::function<common::async::Task<OperationResult<std::optional<std::string>>>(
    std::filesystem::path source, CancelFlag cancel)>;
/// Runs one scan on a blocking thread (scan_installed_applications unless a
/// test gives its own).
using ApplicationScanner =
    std::function<OperationResult<std::vector<InstalledApplication>>(const AppDiscovery&, const CancelFlag&)>;
/// The monotonic time the cache's age is measured on.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

/// What a listing is made from.
struct ListingParts {
  AppDiscovery discovery;                       ///< what and where to scan
  IconSource icons;                             ///< none: every entry without an icon
  common::async::BlockingPool* pool = nullptr;  ///< where scans run; must outlive the listing
  MonotonicClock clock;                         ///< none: steady_clock
  ApplicationScanner scanner;                   ///< none: scan_installed_applications
};

/// One kind's listing; shared by the actions that use it, living as long as
/// the engine. Any number of callers may use it at once.
class ApplicationListing {
 public:
  /// A listing with a fresh salt (new_instance_id), empty.
  explicit ApplicationListing(ListingParts parts);
  /// The same with a given salt (tests).
  ApplicationListing(ListingParts parts, const InstanceId& salt);
  ~ApplicationListing();
  ApplicationListing(const ApplicationListing&) = delete;
  ApplicationListing& operator=(const ApplicationListing&) = delete;

  /// What and where this listing scans.
  const AppDiscovery& discovery() const;
  /// The salt of its ids (the discovery state's instance id).
  const InstanceId& salt() const;

  /// The entries, from the cache while it is fresh and `refresh` is false;
  /// otherwise one scan, which later callers wait for and share (a caller
  /// that asked for a refresh and finds a scan running takes its result).
  /// Sorted by lower-cased name, duplicates of one desktop file or program
  /// listed once. Cancelled when `cancel` is set at any step; a failed or
  /// cancelled scan leaves the cache as it was.
  common::async::Task<OperationResult<std::vector<ListingEntry>>> discover(CancelFlag cancel, bool refresh);

  /// The cached entry with this id (a copy), also after an invalidation.
  std::optional<ListingEntry> find(std::string_view id) const;
  /// Marks the cache stale: its entries stay for find(), the next discover scans.
  void invalidate();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// discover() on `listing`.
common::async::Task<OperationResult<std::vector<ListingEntry>>> discover_applications(ApplicationListing& listing,
                                                                                      CancelFlag cancel, bool refresh);
/// invalidate() on `listing`.
void invalidate_discovery_cache(ApplicationListing& listing);

/// The entry behind `id`: from the cache, else after one rescan; Invalid
/// with `unknown_text` when still missing. A program that is gone since it
/// was listed invalidates the cache and gives Invalid with `moved_text`.
common::async::Task<OperationResult<ListingEntry>> find_listed_application(ApplicationListing& listing, std::string id,
                                                                           CancelFlag cancel, std::string unknown_text,
                                                                           std::string moved_text);

/// The two discovery states the platform service holds: the editors
/// listing (plain mode) and the browsers listing (alternate mode), each
/// with a fresh instance id.
struct DiscoveryStates {
  std::shared_ptr<ApplicationListing> editors;   ///< plain mode: open-with editors
  std::shared_ptr<ApplicationListing> browsers;  ///< alternate mode: sign-in browsers
};
/// A discovery state: a listing over `discovery` with a fresh instance id.
std::shared_ptr<ApplicationListing> new_discovery_state(AppDiscovery discovery, IconSource icons,
                                                        common::async::BlockingPool& pool);
/// Both states from this process's environment (new_app_discovery).
DiscoveryStates new_discovery_states(const IconSource& icons, common::async::BlockingPool& pool);

}  // namespace brackmoor::platform
