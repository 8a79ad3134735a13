// Services a unit may provide for the engine's own desktop handling: the
// pet windows' calls, the desktop's notices, the main window's events on
// their way out, and the start-up's hand-over. The engine looks each up
// once its units are open; without one it answers as it always has.
#pragma once

#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace brackmoor::engine {

/// A pet window's call on "brackmoor:pet", once the app lock let it through.
class PetWindowCalls {
 public:
  virtual ~PetWindowCalls() = default;
  virtual common::async::Task<common::Result<boost::json::value>> call(std::string window, std::string method,
                                                                       boost::json::value args) = 0;
};

/// The desktop's notices: true when the session is to end.
class DesktopNotices {
 public:
  virtual ~DesktopNotices() = default;
  virtual common::async::Task<common::Result<bool>> handle(boost::json::object notice) = 0;
};

/// Sees each event for the main window on "brackmoor:event" before it is sent.
class MainWindowEventListener {
 public:
  virtual ~MainWindowEventListener() = default;
  virtual void observe(const boost::json::value& event) = 0;
};

/// Takes the host chain's start command once the start is complete.
class StartCommandReceiver {
 public:
  virtual ~StartCommandReceiver() = default;
  virtual common::async::Task<common::Status> receive(std::optional<boost::json::value> command) = 0;
};

}  // namespace brackmoor::engine
