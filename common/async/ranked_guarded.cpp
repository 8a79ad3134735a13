/*
 * Checks and records which ranked locks a thread holds, working on the per-thread arrays that
 * LockHoldings points to, so the counts need no lock. A lock is checked by taking before it is
 * acquired, which reports a wrong order instead of blocking on it, then counted by taken and
 * uncounted by released.
 */
#include "common/async/ranked_guarded.h"

#include "common/errors/internal_failure.h"

#include <cstdlib>
#include <string>

namespace brackmoor::common::async::lock_order_mark {

namespace {

std::string place(const std::source_location& where) {
  return std::string(where.file_name()) + ':' + std::to_string(where.line());
}

std::string order_of(const LockHoldings& holdings) {
  std::string order;
  for (std::size_t rank = 0; rank < holdings.ranks; ++rank) {
    if (rank > 0) order += ", then ";
    order += holdings.names[rank];
  }
  return order;
}

}  // namespace

void taking(const LockHoldings& holdings, std::size_t rank, const std::source_location& where) noexcept {
  // Starts at the rank itself, so retaking a held lock also stops the program. With two ranks,
  // taking 0 while holding 1 aborts; taking 1 while holding 0 passes.
  for (std::size_t held = rank; held < holdings.ranks; ++held) {
    if (holdings.counts[held] == 0) continue;
    const std::string what = std::string(holdings.names[rank]) + " was taken while this thread holds " +
                             holdings.names[held] + " taken at " + place(holdings.taken_at[held]) + "; the order is " +
                             order_of(holdings);
    common::report_failure(where, what.c_str());
    std::abort();
  }
}

void taken(const LockHoldings& holdings, std::size_t rank, const std::source_location& where) noexcept {
  // Only the step from 0 to 1 records the place, so reports name the first holding.
  if (holdings.counts[rank]++ == 0) holdings.taken_at[rank] = where;
}

void released(const LockHoldings& holdings, std::size_t rank) noexcept {
  if (holdings.counts[rank] > 0) --holdings.counts[rank];
}

}  // namespace brackmoor::common::async::lock_order_mark
