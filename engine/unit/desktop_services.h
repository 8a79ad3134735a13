// Services a unit may provide for the engine's own desktop handling: the
// pet windows' calls, the desktop's notices, the main window's events on
// their way out, the start-up's hand-over, and the pet a remote device is
// shown. The engine looks each up
// once its units are open; without one it answers as it always has.
#pragma once

#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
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

/// The pet the Pet Assistant shows, as a paired remote device sees it.
struct RemotePet {
  std::string id;
  std::string display_name;
  std::string spritesheet_path;
  std::uint8_t sprite_version_number = 2;
  /// The sheet's bytes; empty unless asked for.
  std::string sprite;
};

/// The current pet for the remote access service; none while no pet is
/// shown, an error when the pets cannot answer ("Pet service is busy.").
class RemotePetSource {
 public:
  virtual ~RemotePetSource() = default;
  virtual common::async::Task<common::Result<std::optional<RemotePet>>> current_pet(bool include_sprite) = 0;
};

}  // namespace brackmoor::engine
