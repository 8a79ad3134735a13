// The main window as the core sends events to it.
#pragma once

#include <boost/json/value.hpp>

namespace brackmoor::core {

/// Delivers an event to the main window.
class WindowEventSink {
 public:
  virtual ~WindowEventSink() = default;
  /// Sends one event to the window.
  virtual void deliver(boost::json::value event) = 0;
};

}  // namespace brackmoor::core
