// The set-once cell through which services built before the core reach it
// while they run. It holds the core weakly, so no service keeps it alive.
#pragma once

#include "common/errors/core_error.h"

#include <memory>
#include <mutex>

namespace brackmoor::core {
class AppCore;
}

namespace brackmoor::engine {

inline constexpr const char* kCoreUnavailableText = "The application core is not available.";

class CoreHandleCell {
 public:
  /// Binds the core once; a second bind fails and keeps the first.
  common::Status bind_application_core(const std::shared_ptr<core::AppCore>& core);
  /// A strong reference for the duration of one operation.
  common::Result<std::shared_ptr<core::AppCore>> application_core() const;

 private:
  mutable std::mutex mutex_;
  bool bound_ = false;
  std::weak_ptr<core::AppCore> core_;
};

}  // namespace brackmoor::engine
