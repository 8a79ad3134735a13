// The backend of the end-to-end tests' remote access service: the
// workspace's projects, chats and models as the core holds them, chats
// created in memory, receipts for the chat writes, no usage and no pet; and
// the switches the tests turn (hold, hang, a huge project list, a failing
// token save) with a count of every operation's calls.
#pragma once

#include "remote/backend/backend.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::engine::remote_access::fixture {

using common::async::Task;

/// The fifteen operations, in the backend's order.
enum class Operation : std::uint8_t {
  IsPrivacyLocked,
  GetStatus,
  GetUiAsset,
  ListProjects,
  ListModels,
  ListProjectChats,
  LookupChatProject,
  ReadChatDetail,
  CreateChat,
  SendMessage,
  SteerChat,
  StopChat,
  ReadUsage,
  PetView,
  PetSprite,
};
inline constexpr std::size_t kOperationCount = 15;
/// "is_privacy_locked" … "pet_sprite".
std::string_view operation_name(Operation operation) noexcept;

/// What the tests set, shared by the backend and the service.
struct FixtureSwitches {
  /// Each operation but the three that answer at once first waits this long.
  std::atomic<std::int64_t> hold_ms{0};
  /// Those operations never answer.
  std::atomic<bool> hang{false};
  /// The project list answers about 4 MiB of names.
  std::atomic<bool> huge{false};
  /// Saving the tokens fails.
  std::atomic<bool> fail_save{false};
  std::array<std::atomic<std::uint64_t>, kOperationCount> calls{};
};

/// The size of the huge project list's names, all told.
inline constexpr std::size_t kHugeListBytes = 4u << 20;

class FixtureBackend final : public remote::RemoteBackend {
 public:
  /// `version` is the application's version text; empty takes the core's.
  FixtureBackend(std::shared_ptr<core::CoreHandleCell> core_cell, std::function<bool()> app_locked,
                 std::string version, std::shared_ptr<FixtureSwitches> switches);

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

  /// A page of a chat's user and assistant messages, counted from the newest.
  struct MessagePage {
    std::uint64_t skip = 0;
    std::uint64_t take = 0;
  };
  struct Chat {
    remote::ChatSummary summary;
    /// The page asked for of the user and assistant messages, oldest first.
    std::vector<remote::RemoteMessage> messages;
    /// How many user and assistant messages the chat holds (counted for a page only).
    std::uint64_t total = 0;
  };

 private:
  using Operation = fixture::Operation;
  template <class T>
  using Answer = Task<remote::BackendResult<T>>;

  /// Counts the call, then holds or hangs as the switches say.
  Task<void> enter(Operation operation);
  void count(Operation operation);
  /// A chat open to the principal, from the workspace or made here, with
  /// the page of its messages asked for (none without a page).
  remote::BackendResult<std::optional<Chat>> visible_chat(const remote::Principal& principal,
                                                          std::string_view chat_id,
                                                          std::optional<MessagePage> page = std::nullopt);
  /// A receipt for a write to a chat open to the principal.
  remote::BackendResult<remote::MutationReceipt> receipt(const remote::Principal& principal,
                                                         std::string_view chat_id, remote::ChatStatus state);

  std::shared_ptr<core::CoreHandleCell> core_cell_;
  std::function<bool()> app_locked_;
  std::string version_;
  std::shared_ptr<FixtureSwitches> switches_;
  std::mutex created_mutex_;
  /// Chats made through create_chat, in the order made.
  std::vector<remote::ChatSummary> created_;
};

}  // namespace brackmoor::engine::remote_access::fixture
