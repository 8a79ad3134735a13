// A NativeEnvironment whose answers the test sets.
#pragma once

#include "engine/native_providers/native_environment.h"

#include <atomic>
#include <optional>
#include <string>

namespace brackmoor::engine::testing {

// Just is_unlocked can be changed, and it starts out true; both settings are absent and the
// reporting skill is empty. The flag is atomic so a test may flip it while another thread asks.
class FixedNativeEnvironment final : public native_providers_unit::NativeEnvironment {
 public:
  bool is_unlocked() const override { return unlocked; }
  std::optional<core::ExecutionSettings> execution_settings() const override { return std::nullopt; }
  std::optional<core::ContextSettings> context_settings() const override { return std::nullopt; }
  std::string reporting_skill() const override { return {}; }

  /// What is_unlocked answers.
  std::atomic<bool> unlocked{true};
};

}  // namespace brackmoor::engine::testing
