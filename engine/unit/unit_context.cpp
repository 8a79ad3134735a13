#include "engine/unit/unit_context.h"

#include "services/lock/app_lock.h"

namespace brackmoor::engine {

std::function<bool()> UnitContext::app_lock_probe() const {
  return [lock = privacy_lock] { return lock && services::is_app_locked(*lock); };
}

}  // namespace brackmoor::engine
