// A main window that records the events the core delivers to it.
#pragma once

#include "app-core/core/window_event_sink.h"

#include <boost/json/value.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::core::testing {

/// Records the events delivered to the main window.
class RecordingEvents final : public WindowEventSink {
 public:
  void deliver(boost::json::value event) override;
  /// The events so far, in order; forgets them.
  std::vector<boost::json::value> taken();
  /// The "type" texts of the events so far, in order; keeps them.
  std::vector<std::string> types();

 private:
  std::mutex mutex_;
  std::vector<boost::json::value> events_;
};

}  // namespace brackmoor::core::testing
