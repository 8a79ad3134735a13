// What model rounds on provider programs reach of the rest of the engine
// without holding the core: the app lock, the execution settings and the
// reporting skill.
#pragma once

#include "app-core/records/settings_groups.h"

#include <optional>
#include <string>

namespace brackmoor::engine::native_providers_unit {

class NativeEnvironment {
 public:
  virtual ~NativeEnvironment() = default;
  /// True while the app lock is not engaged.
  virtual bool is_unlocked() const = 0;
  /// The workspace's execution settings, read under the core lock; none when
  /// the core is gone or closing.
  virtual std::optional<core::ExecutionSettings> execution_settings() const = 0;
  /// The workspace's context settings (compaction share and switch), read
  /// under the core lock; none when the core is gone or closing.
  virtual std::optional<core::ContextSettings> context_settings() const = 0;
  /// A copy of the reporting skill's text, read once at start.
  virtual std::string reporting_skill() const = 0;
};

}  // namespace brackmoor::engine::native_providers_unit
