// The remote server's one way into the engine: fifteen operations, each of
// which fails with one of seven kinds. The remote access service implements
// it; the server holds it for the life of one run.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "remote/wire/api_error.h"
#include "remote/wire/records.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::remote {

/// The backend's failures, in their fixed order.
enum class BackendErrorKind : std::uint8_t {
  NotFound,
  Forbidden,
  Conflict,
  InvalidSelection,
  BackendUnavailable,
  OutcomeUnknown,
  InternalError,
};
/// not_found 404, forbidden 403, conflict 409, invalid_selection 400,
/// backend_unavailable 503, outcome_unknown 409, internal_error 500.
ApiError api_error_of(BackendErrorKind kind) noexcept;

template <class T>
using BackendResult = std::expected<T, BackendErrorKind>;

/// Who asks: the caller's principal, and for a mutation its request_id.
struct RemoteActor {
  Principal principal;
  std::optional<Uuid> request_id;
};

/// One file of the remote user interface.
struct UiAsset {
  std::string content_type;
  std::string bytes;
};

/// Every operation that waits ends promptly when its coroutine is cancelled
/// (the request's time limit, the client gone) or its token fires (the
/// server stopping): the request's reply and its permit wait for it.
class RemoteBackend {
 public:
  virtual ~RemoteBackend() = default;

  /// 1. Whether the app lock is engaged.
  virtual bool is_privacy_locked() = 0;
  /// 2. {"app_version": …, "palette": …}.
  virtual boost::json::value get_status() = 0;
  /// 3. The asset stored under exactly that path.
  virtual std::optional<UiAsset> get_ui_asset(std::string_view path) = 0;
  /// 4. The projects open to the principal, in the workspace's order.
  virtual common::async::Task<BackendResult<std::vector<ProjectSummary>>> list_projects(
      RemoteActor actor, common::async::CancellationToken cancel) = 0;
  /// 5. The models the actor may select, for that project when one is given.
  virtual common::async::Task<BackendResult<std::vector<ModelRecord>>> list_models(
      RemoteActor actor, std::optional<std::string> project_id, common::async::CancellationToken cancel) = 0;
  /// 6. One page of a project's chats.
  virtual common::async::Task<BackendResult<ChatPage>> list_project_chats(RemoteActor actor, std::string project_id,
                                                                          std::optional<std::string> cursor,
                                                                          std::uint64_t limit,
                                                                          common::async::CancellationToken cancel) = 0;
  /// 7. The project of a chat open to the actor; none otherwise.
  virtual common::async::Task<BackendResult<std::optional<std::string>>> lookup_chat_project(
      RemoteActor actor, std::string chat_id, common::async::CancellationToken cancel) = 0;
  /// 8. A chat and one page of its messages, newest page first.
  virtual common::async::Task<BackendResult<ChatDetail>> read_chat_detail(RemoteActor actor, std::string chat_id,
                                                                          std::optional<std::string> cursor,
                                                                          std::uint64_t limit,
                                                                          common::async::CancellationToken cancel) = 0;
  /// 9. Creates a chat.
  virtual common::async::Task<BackendResult<ChatSummary>> create_chat(RemoteActor actor, std::string project_id,
                                                                      std::optional<std::string> title,
                                                                      std::optional<ModelSelection> selection,
                                                                      common::async::CancellationToken cancel) = 0;
  /// 10. Queues a message on a chat.
  virtual common::async::Task<BackendResult<MutationReceipt>> send_message(RemoteActor actor, std::string chat_id,
                                                                           std::string content,
                                                                           std::optional<ModelSelection> selection,
                                                                           common::async::CancellationToken cancel) = 0;
  /// 11. Steers a chat's running turn.
  virtual common::async::Task<BackendResult<MutationReceipt>> steer_chat(RemoteActor actor, std::string chat_id,
                                                                         std::string content,
                                                                         common::async::CancellationToken cancel) = 0;
  /// 12. Stops a chat's work.
  virtual common::async::Task<BackendResult<MutationReceipt>> stop_chat(RemoteActor actor, std::string chat_id,
                                                                        common::async::CancellationToken cancel) = 0;
  /// 13. Usage of the principal's projects.
  virtual common::async::Task<BackendResult<UsageSummary>> read_usage(RemoteActor actor,
                                                                      common::async::CancellationToken cancel) = 0;
  /// 14. The current pet.
  virtual common::async::Task<BackendResult<PetView>> pet_view(RemoteActor actor,
                                                               common::async::CancellationToken cancel) = 0;
  /// 15. The current pet's sprite sheet; none without a pet.
  virtual common::async::Task<BackendResult<std::optional<PetSprite>>> pet_sprite(
      RemoteActor actor, common::async::CancellationToken cancel) = 0;
};

}  // namespace brackmoor::remote
