// What the engine session supplies to application start: values that depend
// on the installed runtime and on how the engine is hosted.
#pragma once

#include "updates/update_runtime.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::common::http {
class Client;
}  // namespace brackmoor::common::http

namespace brackmoor::engine {

/// What the Git integration's set-up takes from the session.
struct GitOptions {
  /// The Git program to run; application start refuses one that is not absolute.
  std::optional<std::filesystem::path> git_executable;
  /// The client for the hosting providers' REST calls; when absent the Git
  /// integration builds its own.
  std::shared_ptr<common::http::Client> hosting_client;
};

/// The session's services as application start reaches them. Safe to call
/// from any thread.
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  /// The shared update runtime, or none.
  virtual std::shared_ptr<const updates::UpdateRuntime> update_runtime() const = 0;
  /// The options of the Git integration.
  virtual GitOptions git_options() const = 0;
};

/// The desktop session's services: set once when the bootstrap has been
/// read, never changed.
class DesktopSessionServices final : public SessionServices {
 public:
  DesktopSessionServices(std::filesystem::path payload_folder, std::string version,
                         std::shared_ptr<const updates::UpdateRuntime> update_runtime);

  /// The runtime folder's "payload" folder, as joined.
  const std::filesystem::path& payload_folder() const { return payload_folder_; }
  /// The version text of the bootstrap message.
  const std::string& version() const { return version_; }

  /// Another holder of the runtime given at construction.
  std::shared_ptr<const updates::UpdateRuntime> update_runtime() const override;
  /// No transport; the Git program named by BRACKMOOR_GIT_EXECUTABLE when
  /// that is set (the desktop never sets it), else none.
  GitOptions git_options() const override;

 private:
  std::filesystem::path payload_folder_;
  std::string version_;
  std::shared_ptr<const updates::UpdateRuntime> update_runtime_;
};

}  // namespace brackmoor::engine
