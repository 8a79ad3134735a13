// The agent's tools as the core reaches them.
#pragma once

namespace brackmoor::core {

/// The registry of the agent's tools; the turn loop is its caller.
class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
};

}  // namespace brackmoor::core
