// The model providers as the core reaches them.
#pragma once

namespace brackmoor::core {

/// The model providers; the turn loop is its caller.
class ProviderRuntime {
 public:
  virtual ~ProviderRuntime() = default;
};

}  // namespace brackmoor::core
