/*
 * Decides under one lock whether a write is new, a repeat to replay, a repeat to wait on, or a
 * refusal, so that two requests with the same key cannot both become its owner. The owner carries
 * an IdempotencyClaim, and completing or dropping it leads to finish(), which stores the reply and
 * wakes the waiters. A waiter goes through wait_for_change() and has to call claim() again to
 * fetch the reply. Notifications are sent after the lock is released.
 */
#include "remote/routes/idempotency_table.h"

#include "common/async/race.h"
#include "common/async/timeouts.h"
#include "remote/wire/api_error.h"

#include <boost/system/system_error.hpp>

#include <utility>
#include <vector>

namespace brackmoor::remote {

namespace async = common::async;

std::size_t IdempotencyKeyHash::operator()(const IdempotencyKey& key) const noexcept {
  const UuidHash hash;
  return hash(key.credential_id) * 31 + hash(key.request_id);
}

IdempotencyClaim::IdempotencyClaim(std::shared_ptr<IdempotencyTable> table, IdempotencyKey key, std::uint64_t serial)
    : table_(std::move(table)), key_(key), serial_(serial) {}

// Moving empties the source's table_, so its destructor does not abandon the entry now held here.
IdempotencyClaim::IdempotencyClaim(IdempotencyClaim&& other) noexcept
    : table_(std::move(other.table_)), key_(other.key_), serial_(other.serial_) {}

IdempotencyClaim::~IdempotencyClaim() {
  // The write may or may not have happened: repeats must not run it again.
  if (table_) table_->finish(key_, serial_, errors::outcome_unknown.status, std::string(kOutcomeUnknownBody));
}

void IdempotencyClaim::complete(std::uint16_t status, std::string body) {
  if (!table_) return;
  // Emptying table_ first makes a second call and the destructor do nothing.
  const auto table = std::move(table_);
  table->finish(key_, serial_, status, std::move(body));
}

IdempotencyTable::IdempotencyTable(Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<IdempotencyTable> IdempotencyTable::create(Clock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  // The constructor is private, which rules out make_shared; claim() needs shared ownership for
  // shared_from_this().
  return std::shared_ptr<IdempotencyTable>(new IdempotencyTable(std::move(clock)));
}

IdempotencyOutcome IdempotencyTable::claim(const IdempotencyKey& key, const Digest& digest) {
  std::vector<async::Notifier> purged;
  IdempotencyOutcome outcome = IdempotencyFull{};
  {
    const auto table = table_.lock();
    const Instant now = clock_();
    for (auto it = table->entries.begin(); it != table->entries.end();) {
      if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.since) >= kIdempotencyLifetime) {
        // A completed entry already woke its waiters in finish(), so just the pending ones are
        // signalled.
        if (!it->second.completed) purged.push_back(it->second.signal);
        it = table->entries.erase(it);
      } else {
        ++it;
      }
    }
    if (const auto found = table->entries.find(key); found != table->entries.end()) {
      const Entry& entry = found->second;
      if (entry.digest != digest) {
        outcome = IdempotencyReused{};
      } else if (entry.completed) {
        outcome = IdempotencyReplay{entry.status, entry.body};
      } else {
        // Reading the generation under the lock means a completion that follows is newer than
        // `seen` and cannot be missed.
        outcome = IdempotencyWait{entry.signal, entry.signal.generation()};
      }
    } else if (table->entries.size() < kIdempotencyEntries) {
      // A new key gets in at 1,023 entries and is refused at 1,024, while known keys are still
      // answered by a full table.
      Entry& entry = table->entries[key];
      entry.digest = digest;
      entry.since = now;
      entry.serial = ++table->next_serial;
      // Emplaced because a claim cannot be move-assigned. The emptied temporary dies under the
      // lock without calling finish(), which would lock again.
      outcome.emplace<IdempotencyClaim>(IdempotencyClaim(shared_from_this(), key, entry.serial));
    }
  }
  for (auto& signal : purged) signal.notify_all();
  return outcome;
}

void IdempotencyTable::finish(const IdempotencyKey& key, std::uint64_t serial, std::uint16_t status, std::string body) {
  std::optional<async::Notifier> changed;
  {
    const auto table = table_.lock();
    const auto found = table->entries.find(key);
    // If claim 7 was purged and the key now belongs to claim 8, a late finish for 7 is ignored.
    if (found == table->entries.end() || found->second.serial != serial || found->second.completed) return;
    Entry& entry = found->second;
    entry.completed = true;
    entry.status = status;
    entry.body = std::move(body);
    // The day restarts here, so a reply is kept for its full lifetime however long the write ran.
    entry.since = clock_();
    changed = entry.signal;
  }
  changed->notify_all();
}

std::size_t IdempotencyTable::size() {
  const auto table = table_.lock();
  return table->entries.size();
}

std::size_t IdempotencyTable::waiting(const IdempotencyKey& key) {
  const auto table = table_.lock();
  const auto found = table->entries.find(key);
  return found == table->entries.end() ? 0 : found->second.signal.waiting();
}

namespace {

async::Task<bool> quiet_change(async::Notifier signal, std::uint64_t seen) {
  try {
    co_await signal.wait_since(seen);
    co_return true;
  } catch (const boost::system::system_error&) {
    co_return false;
  }
}

}  // namespace

async::Task<WaitEnd> wait_for_change(IdempotencyWait wait, std::chrono::steady_clock::duration limit,
                                     async::CancellationToken cancel) {
  auto changed = quiet_change(std::move(wait.signal), wait.seen);
  auto timer = async::sleep_for_quietly(limit);
  auto cancelled = cancel.wait_quietly();
  // The index follows the argument order: change, timer, cancellation.
  const std::size_t first = co_await async::first_ready(std::move(changed), std::move(timer), std::move(cancelled));
  if (first == 0) co_return WaitEnd::Changed;
  if (first == 1) co_return WaitEnd::TimedOut;
  co_return WaitEnd::Cancelled;
}

}  // namespace brackmoor::remote
