/*
 * Runs discover() as a single-scan protocol over a shared cache: a fresh cache answers at once,
 * otherwise the first caller claims the scan and later ones sleep until its claim ends. The
 * claiming call sends the scanner to the blocking pool, then build() drops duplicates, fetches
 * icons, assigns ids and sorts. The result is published to the cache before the claim is released,
 * so woken callers find it there. find_listed_application() builds on this to turn an id back into
 * an entry, with one rescan when the id is unknown.
 */
#include "platform/apps/application_listing.h"

#include "common/async/blocking_pool.h"
#include "common/async/guarded.h"
#include "common/async/notifier.h"
#include "common/async/offload.h"
#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "platform/apps/desktop_entry.h"
#include "platform/apps/launch_arguments.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <span>

namespace brackmoor::platform {

namespace {

namespace fs = std::filesystem;
namespace text = common::text;
using common::async::Task;
using Entries = std::vector<ListingEntry>;

/// The process-wide counter of instance ids; the first id hashes 1.
std::atomic<std::uint64_t> next_instance_counter{1};

// Appends the low `bytes` bytes of `value`, least significant first, whatever the byte order of
// the machine: put_le(out, 0x0102, 4) appends 02 01 00 00.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(value & 0xFF)));
    value >>= 8;
  }
}

/// The cached listing: guarded together, held only for short steps.
struct Cache {
  Entries entries;
  // Empty until the first scan succeeds and again after invalidate(); `entries` stays filled in
  // the second case.
  std::optional<std::chrono::steady_clock::time_point> scanned_at;
  // Set by discover() under the lock and cleared by ~ScanClaim; while it is true, other callers
  // wait instead of scanning.
  bool scanning = false;
};

// One key serves both to spot duplicates and to derive the id, so changing how it is made changes
// which entries merge and what ids they get. The desktop file wins over the program, so two
// desktop files that start the same program stay two entries.
std::string entry_key(const InstalledApplication& app) {
  const std::string& source = app.desktop_file ? app.desktop_file->native() : app.path.native();
  return text::to_lower(text::to_valid_utf8_lossy(source));
}

}  // namespace

// Hashes 28 bytes: 8 of time, 8 zero bytes that widen the time to sixteen, 4 of process id and 8
// of counter. The counter keeps two ids apart when one process makes them in the same clock tick.
InstanceId instance_id_from(std::chrono::system_clock::time_point now, std::uint32_t process_id,
                            std::uint64_t counter) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Sixteen bytes, least significant first; a 64-bit count fills the low eight.
  const std::uint64_t nanos = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  std::string bytes;
  put_le(bytes, nanos, 8);
  put_le(bytes, 0, 8);
  put_le(bytes, process_id, 4);
  put_le(bytes, counter, 8);
  return common::crypto::sha256(bytes);
}

InstanceId new_instance_id() {
  const std::uint64_t counter = next_instance_counter.fetch_add(1);
  return instance_id_from(std::chrono::system_clock::now(), static_cast<std::uint32_t>(::getpid()), counter);
}

// The salt has a fixed length, so salt and key can be hashed back to back without a separator. The
// same key gives a different id under another salt, so an id belongs to the listing that issued
// it.
std::string listing_id(const InstanceId& salt, std::string_view key) {
  common::crypto::Sha256 hash;
  hash.update(std::span<const std::uint8_t>(salt));
  hash.update(key);
  const auto digest = hash.finish();
  return common::crypto::to_hex(std::span<const std::uint8_t>(digest.data(), 12));
}

// Held through a shared_ptr, of which discover() keeps its own copy, so a call still running keeps
// the state alive after the listing object is gone. Only `cache` and `scan_done` change after
// construction.
struct ApplicationListing::State {
  AppDiscovery discovery;
  IconSource icons;
  common::async::BlockingPool* pool = nullptr;
  MonotonicClock clock;
  ApplicationScanner scanner;
  InstanceId salt{};
  common::async::Guarded<Cache> cache;
  common::async::Notifier scan_done;

  std::chrono::steady_clock::time_point now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

  // Takes the cache by reference because the caller already holds its lock. Fractions of a second
  // are cut off: an age of 299.9 s counts as 299 and is fresh, 300 s is stale.
  bool fresh(const Cache& held) const {
    return held.scanned_at &&
           std::chrono::duration_cast<std::chrono::seconds>(now() - *held.scanned_at) < kListingFreshFor;
  }

  Task<OperationResult<Entries>> build(std::vector<InstalledApplication> scanned, const CancelFlag& cancel) const;
  Task<OperationResult<Entries>> scan(const CancelFlag& cancel);
};

namespace {

/// The claim of the one caller that scans: however its call ends, the claim
/// goes and the waiters wake.
class ScanClaim {
 public:
  ScanClaim(common::async::Guarded<Cache>& cache, common::async::Notifier& done) : cache_(cache), done_(done) {}
  ScanClaim(const ScanClaim&) = delete;
  ScanClaim& operator=(const ScanClaim&) = delete;
  ~ScanClaim() {
    // The flag has to fall before the wake-up. A waiter woken first could still see `scanning`
    // set, and would then go to sleep on a generation that no further notification may follow.
    cache_.lock_even_if_poisoned()->scanning = false;
    done_.notify_all();
  }

 private:
  common::async::Guarded<Cache>& cache_;
  common::async::Notifier& done_;
};

// Gives the wait the result type that race_cancel_flag expects; the `true` carries no information.
// The notifier comes by value so that the task holds its own copy.
Task<OperationResult<bool>> wait_for_scan(common::async::Notifier done, std::uint64_t seen) {
  co_await done.wait_since(seen);
  co_return true;
}

}  // namespace

// Runs without the cache lock, since it awaits icons; find() keeps answering from the old entries
// meanwhile.
Task<OperationResult<Entries>> ApplicationListing::State::build(std::vector<InstalledApplication> scanned,
                                                                const CancelFlag& cancel) const {
  Entries built;
  std::set<std::string> seen;
  for (auto& app : scanned) {
    if (cancel.is_set()) co_return std::unexpected(OperationError::cancelled());
    // Counts the entries kept, not those scanned, so duplicates do not use up the limit.
    if (built.size() >= kMaxDiscoveredApplications) break;
    std::string key = entry_key(app);
    // First one wins: the scan's order decides which of two applications with the same key is
    // listed. The key is copied into the set because the id is still to be made from it.
    if (!seen.insert(key).second) continue;
    ListingEntry entry;
    entry.id = listing_id(salt, key);
    const fs::path source = app.bundle ? app.path : app.icon.value_or(app.path);
    if (icons) {
      auto icon = co_await icons(source, cancel);
      // Cancellation is the one icon error that ends the build; after any other, the entry is
      // listed with an empty icon.
      if (!icon && icon.error().kind == OperationErrorKind::Cancelled) co_return std::unexpected(icon.error());
      if (icon && *icon) entry.icon = std::move(**icon);
    }
    entry.name = std::string(text::truncate_scalars(text::to_valid_utf8_lossy(app.name), kApplicationNameLimit));
    entry.path = std::move(app.path);
    entry.arguments = std::move(app.arguments);
    entry.desktop_file = std::move(app.desktop_file);
    entry.bundle = app.bundle;
    built.push_back(std::move(entry));
  }
  // Sorts indices with names lowered once, rather than lowering in each comparison. Names equal in
  // lower case fall back to their exact bytes, so "Kate" comes before "kate"; identical names keep
  // the scan's order.
  std::vector<std::pair<std::string, std::size_t>> order;
  for (std::size_t i = 0; i < built.size(); ++i) order.emplace_back(text::to_lower(built[i].name), i);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return built[a.second].name < built[b.second].name;
  });
  Entries sorted;
  sorted.reserve(built.size());
  // Entries are moved out only after the sort is done, because the comparison reads their names
  // from `built`.
  for (const auto& [lowered, index] : order) sorted.push_back(std::move(built[index]));
  co_return sorted;
}

Task<OperationResult<Entries>> ApplicationListing::State::scan(const CancelFlag& cancel) {
  // Takes over the `scanning` flag that discover() has just set, so this must come before any
  // return; every exit below then frees the claim.
  ScanClaim claim(cache, scan_done);
  if (cancel.is_set()) co_return std::unexpected(OperationError::cancelled());
  // The job captures copies, so the blocking thread uses nothing of this State.
  auto job = [discovery = discovery, cancel, scanner = scanner] {
    return scanner ? scanner(discovery, cancel) : scan_installed_applications(discovery, cancel);
  };
  auto scanned = co_await common::async::offload_unless_lost(*pool, std::move(job));
  // Two layers of failure: the outer one means the pool delivered no result and gets a general
  // text, the inner one is the scanner's own error and is passed on unchanged.
  if (!scanned) co_return std::unexpected(OperationError::unavailable(kApplicationDiscoveryFailedText));
  if (!*scanned) co_return std::unexpected(scanned->error());
  auto built = co_await build(std::move(**scanned), cancel);
  if (!built) co_return built;
  {
    // Reached only with a complete list, so the failures above leave the old entries and their
    // time in place. The age starts here, after the icons are done, not when the scan began.
    auto held = cache.lock_even_if_poisoned();
    held->entries = *built;
    held->scanned_at = now();
  }
  co_return built;
}

ApplicationListing::ApplicationListing(ListingParts parts) : ApplicationListing(std::move(parts), new_instance_id()) {}

ApplicationListing::ApplicationListing(ListingParts parts, const InstanceId& salt) : state_(std::make_shared<State>()) {
  state_->discovery = std::move(parts.discovery);
  state_->icons = std::move(parts.icons);
  // Must be set before the first scan, which dereferences it.
  state_->pool = parts.pool;
  state_->clock = std::move(parts.clock);
  state_->scanner = std::move(parts.scanner);
  state_->salt = salt;
}

ApplicationListing::~ApplicationListing() = default;

const AppDiscovery& ApplicationListing::discovery() const { return state_->discovery; }
const InstanceId& ApplicationListing::salt() const { return state_->salt; }

Task<OperationResult<Entries>> ApplicationListing::discover(CancelFlag cancel, bool refresh) {
  const auto state = state_;
  while (true) {
    if (cancel.is_set()) co_return std::unexpected(OperationError::cancelled());
    // Read before looking, so a scan ending in between still wakes this call.
    const std::uint64_t seen = state->scan_done.generation();
    bool wait = false;
    {
      // The lock covers the check and the claim together, so two callers cannot both find
      // `scanning` false. It is released at the end of this block, before anything is awaited.
      auto held = state->cache.lock_even_if_poisoned();
      if (!refresh && state->fresh(*held)) co_return held->entries;
      if (held->scanning) {
        wait = true;
      } else {
        held->scanning = true;
      }
    }
    if (!wait) co_return co_await state->scan(cancel);
    // A refresh asked for is served by the scan already running.
    refresh = false;
    // After waking, the loop starts over instead of taking a result directly. If the scan
    // succeeded, the cache is fresh and answers; if it failed or was cancelled, the first waiter
    // to get the lock claims a new scan and the rest wait for that one.
    auto woken = co_await race_cancel_flag<bool>(cancel, wait_for_scan(state->scan_done, seen));
    if (!woken) co_return std::unexpected(woken.error());
  }
}

std::optional<ListingEntry> ApplicationListing::find(std::string_view id) const {
  auto held = state_->cache.lock_even_if_poisoned();
  for (const auto& entry : held->entries) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

void ApplicationListing::invalidate() { state_->cache.lock_even_if_poisoned()->scanned_at.reset(); }

Task<OperationResult<Entries>> discover_applications(ApplicationListing& listing, CancelFlag cancel, bool refresh) {
  co_return co_await listing.discover(std::move(cancel), refresh);
}

void invalidate_discovery_cache(ApplicationListing& listing) { listing.invalidate(); }

// `id` and the texts come by value because they are used after a suspension; `listing` is a
// reference and must outlive the task.
Task<OperationResult<ListingEntry>> find_listed_application(ApplicationListing& listing, std::string id,
                                                            CancelFlag cancel, std::string unknown_text,
                                                            std::string moved_text) {
  auto entry = listing.find(id);
  if (!entry) {
    // Asks for a refresh, since a fresh cache would otherwise answer again with the list that
    // lacks the id.
    auto listed = co_await listing.discover(cancel, true);
    if (!listed) co_return std::unexpected(listed.error());
    entry = listing.find(id);
  }
  if (!entry) co_return std::unexpected(OperationError::invalid(std::move(unknown_text)));
  // A cached entry can be older than the last change on disk, so the program is looked up again
  // here. Invalidating makes the next discover() scan, so the menu does not go on offering the
  // entry for the rest of the 300 seconds.
  if (!listed_application_exists(entry->path, entry->bundle)) {
    listing.invalidate();
    co_return std::unexpected(OperationError::invalid(std::move(moved_text)));
  }
  co_return std::move(*entry);
}

std::shared_ptr<ApplicationListing> new_discovery_state(AppDiscovery discovery, IconSource icons,
                                                        common::async::BlockingPool& pool) {
  ListingParts parts;
  parts.discovery = std::move(discovery);
  parts.icons = std::move(icons);
  parts.pool = &pool;
  return std::make_shared<ApplicationListing>(std::move(parts));
}

// The two listings share the icon source and the pool, but each has its own cache, salt and scan
// claim, so a browser scan does not hold up an editor scan.
DiscoveryStates new_discovery_states(const IconSource& icons, common::async::BlockingPool& pool) {
  return {new_discovery_state(new_app_discovery(false), icons, pool),
          new_discovery_state(new_app_discovery(true), icons, pool)};
}

}  // namespace brackmoor::platform
