// A strict backend for the remote server's and the routes' tests: it answers
// only what a test scripted (any other call fails the test), pages chats as
// the service's contract says, records every call, and can hold its
// operations until released.
#pragma once

#include "common/async/cancellation_token.h"
#include "remote/backend/backend.h"
#include "remote/server/remote_request.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::remote::testing {

/// One call the backend saw: the operation's name and its arguments as text.
struct BackendCall {
  std::string op;
  RemoteActor actor;
  std::vector<std::string> args;
};

class FakeBackend final : public RemoteBackend {
 public:
  // What the test scripts, before any request runs. An operation without
  // its answer fails the test when called.
  /// Whether the lock query is expected (the guard asks it; the routes never do).
  bool answers_lock = false;
  std::atomic<bool> locked{false};
  boost::json::value status;
  std::map<std::string, UiAsset, std::less<>> assets;
  std::optional<BackendResult<std::vector<ProjectSummary>>> projects;
  std::optional<BackendResult<std::vector<ModelRecord>>> models;
  /// The project's chats, newest first: pages are cut from them.
  std::optional<std::vector<ChatSummary>> project_chats;
  /// A page given whole instead of one cut from project_chats.
  std::optional<ChatPage> fixed_page;
  /// chat id -> project id; a chat not named has none.
  std::map<std::string, std::string, std::less<>> chat_projects;
  std::optional<BackendResult<ChatDetail>> detail;
  std::optional<BackendResult<ChatSummary>> created;
  std::optional<BackendResult<MutationReceipt>> sent;
  std::optional<BackendResult<MutationReceipt>> steered;
  std::optional<BackendResult<MutationReceipt>> stopped;
  std::optional<BackendResult<UsageSummary>> usage;
  std::optional<BackendResult<PetView>> pet;
  std::optional<BackendResult<std::optional<PetSprite>>> sprite;

  /// Makes every later operation wait until release() (or its own cancellation).
  void hold();
  void release();

  /// The calls so far, in order.
  std::vector<BackendCall> calls() const;
  /// The names of the calls so far.
  std::vector<std::string> call_names() const;
  std::size_t count(std::string_view op) const;

  // RemoteBackend
  bool is_privacy_locked() override;
  boost::json::value get_status() override;
  std::optional<UiAsset> get_ui_asset(std::string_view path) override;
  common::async::Task<BackendResult<std::vector<ProjectSummary>>> list_projects(
      RemoteActor actor, common::async::CancellationToken cancel) override;
  common::async::Task<BackendResult<std::vector<ModelRecord>>> list_models(
      RemoteActor actor, std::optional<std::string> project_id, common::async::CancellationToken cancel) override;
  common::async::Task<BackendResult<ChatPage>> list_project_chats(RemoteActor actor, std::string project_id,
                                                                  std::optional<std::string> cursor,
                                                                  std::uint64_t limit,
                                                                  common::async::CancellationToken cancel) override;
  common::async::Task<BackendResult<std::optional<std::string>>> lookup_chat_project(
      RemoteActor actor, std::string chat_id, common::async::CancellationToken cancel) override;
  common::async::Task<BackendResult<ChatDetail>> read_chat_detail(RemoteActor actor, std::string chat_id,
                                                                  std::optional<std::string> cursor,
                                                                  std::uint64_t limit,
                                                                  common::async::CancellationToken cancel) override;
  common::async::Task<BackendResult<ChatSummary>> create_chat(RemoteActor actor, std::string project_id,
                                                              std::optional<std::string> title,
                                                              std::optional<ModelSelection> selection,
                                                              common::async::CancellationToken cancel) override;
  common::async::Task<BackendResult<MutationReceipt>> send_message(RemoteActor actor, std::string chat_id,
                                                                   std::string content,
                                                                   std::optional<ModelSelection> selection,
                                                                   common::async::CancellationToken cancel) override;
  common::async::Task<BackendResult<MutationReceipt>> steer_chat(RemoteActor actor, std::string chat_id,
                                                                 std::string content,
                                                                 common::async::CancellationToken cancel) override;
  common::async::Task<BackendResult<MutationReceipt>> stop_chat(RemoteActor actor, std::string chat_id,
                                                                common::async::CancellationToken cancel) override;
  common::async::Task<BackendResult<UsageSummary>> read_usage(RemoteActor actor,
                                                              common::async::CancellationToken cancel) override;
  common::async::Task<BackendResult<PetView>> pet_view(RemoteActor actor,
                                                       common::async::CancellationToken cancel) override;
  common::async::Task<BackendResult<std::optional<PetSprite>>> pet_sprite(
      RemoteActor actor, common::async::CancellationToken cancel) override;

 private:
  /// Records the call; the gate to wait on while the backend is held.
  std::optional<common::async::CancellationToken> enter(std::string_view op, const RemoteActor& actor,
                                                        std::vector<std::string> args);
  /// The scripted answer, or a failed test and internal_error.
  template <class T>
  BackendResult<T> answer(const std::optional<BackendResult<T>>& scripted, std::string_view op) const;

  mutable std::mutex mutex_;
  std::vector<BackendCall> calls_;
  std::optional<common::async::CancellationToken> held_;
};

/// A backend as the guard meets it: the lock query answered (not locked).
std::shared_ptr<FakeBackend> lock_answering_backend();

/// The principal most tests act as: "Phone" with the given scopes on project "P".
Principal phone_principal(ScopeSet scopes = {Scope::ProjectsRead, Scope::ModelsRead, Scope::ChatsRead,
                                             Scope::ChatsCreate, Scope::MessagesSend, Scope::ChatsSteer,
                                             Scope::ChatsStop, Scope::UsageRead, Scope::PetRead},
                          std::set<std::string, std::less<>> project_ids = {"P"});

/// A chat summary of project "P" by default.
ChatSummary summary(std::string id, std::string project_id = "P", std::string title = "Remote");

}  // namespace brackmoor::remote::testing
