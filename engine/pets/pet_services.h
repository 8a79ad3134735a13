// What the pets unit provides the rest of the engine: the pet windows'
// requests, the desktop's notices, the main window's events on their way
// out, the start-up's hand-over, and the pet a remote device is shown.
#pragma once

#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::pets_unit {

/// The requests of the pet windows: a window labelled "pet-…" calling on
/// "brackmoor:pet".
class PetWindowCalls {
 public:
  virtual ~PetWindowCalls() = default;
  /// Whether the request of `window` on `channel` is a pet window's.
  static bool takes(std::string_view window, std::string_view channel) {
    return window.starts_with("pet-") && channel == "brackmoor:pet";
  }
  /// The call's answer; refused while the app lock is engaged, before the
  /// window is looked at.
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

}  // namespace brackmoor::engine::pets_unit
