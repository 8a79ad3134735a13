// The one object through which a remote access server reaches the engine:
// the lock and status, the web page's assets, the reads of projects, models,
// chats and usage, the pet (none while no pet service runs), and the four
// mutations through the journalled executor. Built once when the
// application starts and shared by every server that runs after.
#pragma once

#include "common/async/task.h"
#include "engine/pets/pet_services.h"
#include "engine/remote_access/request_executor.h"
#include "engine/remote_access/ui_assets.h"
#include "remote/backend/backend.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::engine::remote_access_unit {

using common::async::Task;

/// The palette a status names when the workspace has none.
inline constexpr std::string_view kDefaultRemotePalette = "brackmoor";
/// The most bubbles a pet view carries, and the chats they are chosen from.
inline constexpr std::size_t kPetBubbleCount = 6;

/// A page offset from its cursor: none reads as 0, "+" may lead the digits;
/// anything else, or a value past 64 bits, does not read.
std::optional<std::uint64_t> read_page_offset(const std::optional<std::string>& cursor);

/// The time as RFC 3339 with "+00:00" and as many fraction digits as it
/// needs: none, 3, 6 or 9.
std::string remote_refreshed_at(std::chrono::system_clock::time_point at);

class RemoteAccessBackend final : public remote::RemoteBackend {
 public:
  /// `pets` shows the Pet Assistant's pet; without it the pet view shows none.
  RemoteAccessBackend(std::string app_version, RemoteUiAssets assets, std::shared_ptr<RemoteExecutor> executor,
                      std::shared_ptr<pets_unit::RemotePetSource> pets = nullptr);

  bool is_privacy_locked() override;
  boost::json::value get_status() override;
  std::optional<remote::UiAsset> get_ui_asset(std::string_view path) override;
  Task<remote::BackendResult<std::vector<remote::ProjectSummary>>> list_projects(
      remote::RemoteActor actor, common::async::CancellationToken cancel) override;
  Task<remote::BackendResult<std::vector<remote::ModelRecord>>> list_models(
      remote::RemoteActor actor, std::optional<std::string> project_id,
      common::async::CancellationToken cancel) override;
  Task<remote::BackendResult<remote::ChatPage>> list_project_chats(remote::RemoteActor actor, std::string project_id,
                                                                   std::optional<std::string> cursor,
                                                                   std::uint64_t limit,
                                                                   common::async::CancellationToken cancel) override;
  Task<remote::BackendResult<std::optional<std::string>>> lookup_chat_project(
      remote::RemoteActor actor, std::string chat_id, common::async::CancellationToken cancel) override;
  Task<remote::BackendResult<remote::ChatDetail>> read_chat_detail(remote::RemoteActor actor, std::string chat_id,
                                                                   std::optional<std::string> cursor,
                                                                   std::uint64_t limit,
                                                                   common::async::CancellationToken cancel) override;
  Task<remote::BackendResult<remote::ChatSummary>> create_chat(remote::RemoteActor actor, std::string project_id,
                                                               std::optional<std::string> title,
                                                               std::optional<remote::ModelSelection> selection,
                                                               common::async::CancellationToken cancel) override;
  Task<remote::BackendResult<remote::MutationReceipt>> send_message(remote::RemoteActor actor, std::string chat_id,
                                                                    std::string content,
                                                                    std::optional<remote::ModelSelection> selection,
                                                                    common::async::CancellationToken cancel) override;
  Task<remote::BackendResult<remote::MutationReceipt>> steer_chat(remote::RemoteActor actor, std::string chat_id,
                                                                  std::string content,
                                                                  common::async::CancellationToken cancel) override;
  Task<remote::BackendResult<remote::MutationReceipt>> stop_chat(remote::RemoteActor actor, std::string chat_id,
                                                                 common::async::CancellationToken cancel) override;
  Task<remote::BackendResult<remote::UsageSummary>> read_usage(remote::RemoteActor actor,
                                                               common::async::CancellationToken cancel) override;
  Task<remote::BackendResult<remote::PetView>> pet_view(remote::RemoteActor actor,
                                                        common::async::CancellationToken cancel) override;
  Task<remote::BackendResult<std::optional<remote::PetSprite>>> pet_sprite(
      remote::RemoteActor actor, common::async::CancellationToken cancel) override;

  const std::shared_ptr<RemoteExecutor>& executor() const noexcept { return executor_; }

 private:
  std::string app_version_;
  RemoteUiAssets assets_;
  std::shared_ptr<RemoteExecutor> executor_;
  std::shared_ptr<pets_unit::RemotePetSource> pets_;
};

}  // namespace brackmoor::engine::remote_access_unit
