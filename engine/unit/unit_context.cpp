#include "engine/unit/unit_context.h"

#include "services/lock/app_lock.h"

namespace brackmoor::engine {

std::function<bool()> UnitContext::app_lock_probe() const {
  return [lock = privacy_lock] { return lock && services::is_app_locked(*lock); };
}

namespace {

Task<Result<core::Unit>> build_core_feature(core::Unit (*build)()) { co_return build(); }

}  // namespace

UnitOpen core_feature_opening(core::Unit (*build)()) {
  // The function pointer goes into the coroutine's frame as its argument:
  // the lambda need not outlive the opening.
  return [build](const UnitContext&) { return build_core_feature(build); };
}

}  // namespace brackmoor::engine
