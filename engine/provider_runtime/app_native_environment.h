// The engine's NativeEnvironment: the shared app lock, the core reached
// through its handle cell, and the reporting skill read at start.
#pragma once

#include "engine/native_providers/native_environment.h"

#include <memory>
#include <string>

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine {

class AppNativeEnvironment final : public native_providers_unit::NativeEnvironment {
 public:
  AppNativeEnvironment(std::string reporting_skill, std::shared_ptr<core::CoreHandleCell> cell,
                       std::shared_ptr<services::PrivacyLock> lock);

  /// The lock epoch's lowest bit is clear.
  bool is_unlocked() const override;
  /// Checks the run state for closing first, then copies the settings under
  /// the core lock; the two locks are never held together.
  std::optional<core::ExecutionSettings> execution_settings() const override;
  /// The same for the context settings.
  std::optional<core::ContextSettings> context_settings() const override;
  std::string reporting_skill() const override;

 private:
  const std::string reporting_skill_;
  const std::shared_ptr<core::CoreHandleCell> cell_;
  const std::shared_ptr<services::PrivacyLock> lock_;
};

}  // namespace brackmoor::engine
