/*
 * Both methods take the same mutex, so a reader finds either no core or the bound one.
 */
#include "engine/core_handle.h"

namespace brackmoor::engine {

common::Status CoreHandleCell::bind_application_core(const std::shared_ptr<core::AppCore>& core) {
  std::lock_guard lock(mutex_);
  // The flag decides, not the pointer: a core destroyed since then still blocks a second bind.
  if (bound_) return std::unexpected(common::CoreError::invalid("Application core was already bound."));
  core_ = core;
  bound_ = true;
  return {};
}

common::Result<std::shared_ptr<core::AppCore>> CoreHandleCell::application_core() const {
  std::shared_ptr<core::AppCore> core;
  {
    std::lock_guard lock(mutex_);
    core = core_.lock();
  }
  if (!core) return std::unexpected(common::CoreError::invalid(kCoreUnavailableText));
  return core;
}

}  // namespace brackmoor::engine
