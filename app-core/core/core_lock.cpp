#include "app-core/core/core_lock.h"

#include "common/errors/internal_failure.h"

#include <cstdlib>
#include <string>

namespace brackmoor::core::core_lock_mark {

void check_outside(const char* seam, const std::source_location* where) noexcept {
  using Marks = common::async::LockMarks<CoreLockRank>;
  if (!Marks::held(CoreLockRank::Core)) return;
  const std::source_location& taken = Marks::taken_at(CoreLockRank::Core);
  const std::string what = std::string(seam) + " was entered while this thread holds the core lock taken at " +
                           std::string(taken.file_name()) + ':' + std::to_string(taken.line());
  common::report_failure(where ? *where : taken, what.c_str());
  std::abort();
}

}  // namespace brackmoor::core::core_lock_mark
