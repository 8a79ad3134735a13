#include "app-core/core/core_lock.h"

#include "common/errors/internal_failure.h"

#include <array>
#include <cstdlib>
#include <string>

namespace brackmoor::core::core_lock_mark {

namespace {

constexpr std::size_t kRanks = 3;
// By rank, in the order of CoreLockRank.
constexpr std::array<const char*, kRanks> kLockNames = {"the core lock", "the run lock", "the store lock"};

// A holding starts and ends on one thread: the core's locks are never held
// across a suspension.
thread_local std::array<unsigned, kRanks> t_holdings{};
thread_local std::array<std::source_location, kRanks> t_taken_at{};

std::size_t index_of(CoreLockRank rank) { return static_cast<std::size_t>(rank); }

std::string place(const std::source_location& where) {
  return std::string(where.file_name()) + ':' + std::to_string(where.line());
}

[[noreturn]] void stop(const std::source_location& where, const std::string& what) noexcept {
  common::report_failure(where, what.c_str());
  std::abort();
}

}  // namespace

void taking(CoreLockRank rank, const std::source_location& where) noexcept {
  for (std::size_t held = index_of(rank); held < kRanks; ++held) {
    if (t_holdings[held] == 0) continue;
    stop(where, std::string(kLockNames[index_of(rank)]) + " was taken while this thread holds " + kLockNames[held] +
                    " taken at " + place(t_taken_at[held]) + "; the order is " + kLockNames[0] + ", then " +
                    kLockNames[1] + ", then " + kLockNames[2]);
  }
}

void taken(CoreLockRank rank, const std::source_location& where) noexcept {
  if (t_holdings[index_of(rank)]++ == 0) t_taken_at[index_of(rank)] = where;
}

void released(CoreLockRank rank) noexcept {
  if (t_holdings[index_of(rank)] > 0) --t_holdings[index_of(rank)];
}

void check_outside(const char* seam, const std::source_location* where) noexcept {
  const std::size_t core = index_of(CoreLockRank::Core);
  if (t_holdings[core] == 0) return;
  stop(where ? *where : t_taken_at[core],
       std::string(seam) + " was entered while this thread holds the core lock taken at " + place(t_taken_at[core]));
}

}  // namespace brackmoor::core::core_lock_mark
