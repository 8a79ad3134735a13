// The end-to-end tests' remote access service: a minimal start of the
// remote server over the fixture backend (the desktop's bind rules, the
// saved tokens loaded before it listens) and the token file's save.
#pragma once

#include "engine/remote_access/remote_access_service.h"
#include "engine/remote_access_fixture/fixture_backend.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::engine::remote_access::fixture {

/// Why a save fails while the tests say so.
inline constexpr const char* kSaveSwitchedOffText = "Saving remote tokens is switched off for this test.";

class FixtureRemoteAccess final : public RemoteAccessService {
 public:
  FixtureRemoteAccess(std::filesystem::path data_dir, common::async::BlockingPool& pool,
                      std::shared_ptr<core::CoreHandleCell> core_cell, std::shared_ptr<FixtureBackend> backend,
                      std::shared_ptr<FixtureSwitches> switches);

  Task<Result<std::shared_ptr<remote::RemoteServer>>> start_remote_access(remote::Settings settings) override;
  Task<Status> save_remote_tokens(std::shared_ptr<remote::RemoteServer> server) override;
  remote::Settings read_remote_settings() override;
  /// Nothing starts a server at application start here, so nothing records
  /// a start error; the last one stays none.
  std::optional<std::string> last_start_error() override { return std::nullopt; }
  void clear_last_start_error() override {}

 private:
  std::filesystem::path data_dir_;
  common::async::BlockingPool& pool_;
  std::shared_ptr<core::CoreHandleCell> core_cell_;
  std::shared_ptr<FixtureBackend> backend_;
  std::shared_ptr<FixtureSwitches> switches_;
};

}  // namespace brackmoor::engine::remote_access::fixture
