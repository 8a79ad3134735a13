// The engine's remote access service: servers over the remote access
// backend, started from the settings with the saved tokens loaded before
// they listen, the token file written after each issue and revocation, the
// stored settings read leniently, and the text of the last failed start.
#pragma once

#include "common/async/guarded.h"
#include "engine/remote_access/remote_access_backend.h"
#include "engine/remote_access/remote_access_faults.h"
#include "engine/remote_access/remote_access_service.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::engine::remote_access_unit {

class EngineRemoteAccess final : public RemoteAccessService {
 public:
  /// `faults`: the test unit's, in fault-injection builds that list it; none otherwise.
  EngineRemoteAccess(std::filesystem::path data_dir, common::async::BlockingPool& pool,
                     std::shared_ptr<core::CoreHandleCell> core_cell, std::shared_ptr<RemoteAccessBackend> backend,
                     std::shared_ptr<RemoteAccessFaults> faults = nullptr);

  Task<Result<std::shared_ptr<remote::RemoteServer>>> start_remote_access(remote::Settings settings) override;
  Task<Status> save_remote_tokens(std::shared_ptr<remote::RemoteServer> server) override;
  remote::Settings read_remote_settings() override;
  std::optional<std::string> last_start_error() override;
  void clear_last_start_error() override;
  void record_start_error(std::string text) override;
  Task<void> end_mutations() override;

  const std::shared_ptr<RemoteAccessBackend>& backend() const noexcept { return backend_; }

 private:
  std::filesystem::path data_dir_;
  common::async::BlockingPool& pool_;
  std::shared_ptr<core::CoreHandleCell> core_cell_;
  std::shared_ptr<RemoteAccessBackend> backend_;
  std::shared_ptr<RemoteAccessFaults> faults_;
  common::async::Guarded<std::optional<std::string>> last_start_error_;
};

}  // namespace brackmoor::engine::remote_access_unit
