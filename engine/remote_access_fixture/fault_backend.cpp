/*
 * Wraps a remote backend so that tests can count, delay, hang or inflate its answers while it
 * runs. FixtureFaults hands out the wrapper and shares one set of switches with it, so a switch
 * turned by a test acts on calls made afterwards. An asynchronous call is counted, waits as the
 * switches say, and only then reaches the inner backend. The three synchronous calls are counted
 * and passed straight on.
 */
#include "engine/remote_access_fixture/fault_backend.h"

#include "common/async/timeouts.h"

#include <chrono>
#include <utility>

namespace brackmoor::engine::remote_access_fixture_unit {

namespace {

using common::async::CancellationToken;
using remote::BackendResult;

// Indexed by the value of Operation, so the order must match the enum: ListModels is 4 and gives
// "list_models". A new operation needs its name at the same position and a higher kOperationCount;
// with too few names the rest would be empty views without a compile error.
constexpr std::array<std::string_view, kOperationCount> kOperationNames = {
    "is_privacy_locked",  "get_status",          "get_ui_asset",     "list_projects", "list_models",
    "list_project_chats", "lookup_chat_project", "read_chat_detail", "create_chat",   "send_message",
    "steer_chat",         "stop_chat",           "read_usage",       "pet_view",      "pet_sprite"};

// Holds no state of its own beyond two shared pointers; counts and switches live in
// FixtureSwitches, which the tests read and set from outside.
class SwitchedBackend final : public remote::RemoteBackend {
 public:
  SwitchedBackend(std::shared_ptr<remote::RemoteBackend> inner, std::shared_ptr<FixtureSwitches> switches)
      : inner_(std::move(inner)), switches_(std::move(switches)) {}

  bool is_privacy_locked() override {
    // A plain function cannot co_await, so this call and the next two skip enter: neither hold nor
    // hang touches them, and the server can still learn of the lock, the status and the page while
    // other operations stand still.
    count(Operation::IsPrivacyLocked);
    return inner_->is_privacy_locked();
  }
  boost::json::value get_status() override {
    count(Operation::GetStatus);
    return inner_->get_status();
  }
  std::optional<remote::UiAsset> get_ui_asset(std::string_view path) override {
    count(Operation::GetUiAsset);
    return inner_->get_ui_asset(path);
  }
  Task<BackendResult<std::vector<remote::ProjectSummary>>> list_projects(remote::RemoteActor actor,
                                                                         CancellationToken cancel) override {
    // Waits before the inner call, so a held or hanging request has not reached the engine yet.
    co_await enter(Operation::ListProjects);
    auto projects = co_await inner_->list_projects(std::move(actor), std::move(cancel));
    // A refusal or an empty list passes unchanged; the check for empty also keeps the division
    // below from dividing by zero. The names share the total evenly, rounded down: three projects
    // get 1'398'101 bytes each, 4'194'303 in all. Ids and revisions stay as the engine gave them.
    if (projects && switches_->huge.load() && !projects->empty()) {
      for (remote::ProjectSummary& project : *projects) project.name.assign(kHugeListBytes / projects->size(), 'n');
    }
    co_return projects;
  }
  Task<BackendResult<std::vector<remote::ModelRecord>>> list_models(remote::RemoteActor actor,
                                                                    std::optional<std::string> project_id,
                                                                    CancellationToken cancel) override {
    // The arguments are taken by value and live in the coroutine's frame, so they are still valid
    // after the wait and can be moved on.
    co_await enter(Operation::ListModels);
    co_return co_await inner_->list_models(std::move(actor), std::move(project_id), std::move(cancel));
  }
  Task<BackendResult<remote::ChatPage>> list_project_chats(remote::RemoteActor actor, std::string project_id,
                                                           std::optional<std::string> cursor, std::uint64_t limit,
                                                           CancellationToken cancel) override {
    co_await enter(Operation::ListProjectChats);
    co_return co_await inner_->list_project_chats(std::move(actor), std::move(project_id), std::move(cursor), limit,
                                                  std::move(cancel));
  }
  Task<BackendResult<std::optional<std::string>>> lookup_chat_project(remote::RemoteActor actor, std::string chat_id,
                                                                      CancellationToken cancel) override {
    // Lookups are counted under their own operation, apart from the reads or writes a server may
    // make for the same request.
    co_await enter(Operation::LookupChatProject);
    co_return co_await inner_->lookup_chat_project(std::move(actor), std::move(chat_id), std::move(cancel));
  }
  Task<BackendResult<remote::ChatDetail>> read_chat_detail(remote::RemoteActor actor, std::string chat_id,
                                                           std::optional<std::string> cursor, std::uint64_t limit,
                                                           CancellationToken cancel) override {
    co_await enter(Operation::ReadChatDetail);
    co_return co_await inner_->read_chat_detail(std::move(actor), std::move(chat_id), std::move(cursor), limit,
                                                std::move(cancel));
  }
  Task<BackendResult<remote::ChatSummary>> create_chat(remote::RemoteActor actor, std::string project_id,
                                                       std::optional<std::string> title,
                                                       std::optional<remote::ModelSelection> selection,
                                                       CancellationToken cancel) override {
    // Nothing is created while the call waits here; the engine's own work starts with the inner
    // call.
    co_await enter(Operation::CreateChat);
    co_return co_await inner_->create_chat(std::move(actor), std::move(project_id), std::move(title),
                                           std::move(selection), std::move(cancel));
  }
  Task<BackendResult<remote::MutationReceipt>> send_message(remote::RemoteActor actor, std::string chat_id,
                                                            std::string content,
                                                            std::optional<remote::ModelSelection> selection,
                                                            CancellationToken cancel) override {
    // The count tells how often a message arrived here, not how often the engine accepted one.
    co_await enter(Operation::SendMessage);
    co_return co_await inner_->send_message(std::move(actor), std::move(chat_id), std::move(content),
                                            std::move(selection), std::move(cancel));
  }
  Task<BackendResult<remote::MutationReceipt>> steer_chat(remote::RemoteActor actor, std::string chat_id,
                                                          std::string content, CancellationToken cancel) override {
    co_await enter(Operation::SteerChat);
    co_return co_await inner_->steer_chat(std::move(actor), std::move(chat_id), std::move(content), std::move(cancel));
  }
  Task<BackendResult<remote::MutationReceipt>> stop_chat(remote::RemoteActor actor, std::string chat_id,
                                                         CancellationToken cancel) override {
    // A hang holds back stopping a chat as well, since this goes through the same wait as the
    // reads.
    co_await enter(Operation::StopChat);
    co_return co_await inner_->stop_chat(std::move(actor), std::move(chat_id), std::move(cancel));
  }
  Task<BackendResult<remote::UsageSummary>> read_usage(remote::RemoteActor actor, CancellationToken cancel) override {
    co_await enter(Operation::ReadUsage);
    co_return co_await inner_->read_usage(std::move(actor), std::move(cancel));
  }
  Task<BackendResult<remote::PetView>> pet_view(remote::RemoteActor actor, CancellationToken cancel) override {
    co_await enter(Operation::PetView);
    co_return co_await inner_->pet_view(std::move(actor), std::move(cancel));
  }
  Task<BackendResult<std::optional<remote::PetSprite>>> pet_sprite(remote::RemoteActor actor,
                                                                   CancellationToken cancel) override {
    co_await enter(Operation::PetSprite);
    co_return co_await inner_->pet_sprite(std::move(actor), std::move(cancel));
  }

 private:
  // The counters are atomic, so calls from several threads lose no count.
  void count(Operation operation) { ++switches_->calls[static_cast<std::size_t>(operation)]; }

  // Counts the call, then holds or hangs as the switches say; both waits
  // end when the server drops the call.
  Task<void> enter(Operation operation) {
    // Counted before any wait, so a test can see that a hanging call has arrived. Turning hang off
    // does not wake a sleeping call: it looks at the switch again when its hour is up.
    count(operation);
    while (switches_->hang.load()) co_await common::async::sleep_for(std::chrono::hours(1));
    // Read once, after the hang: a later change does not shorten or lengthen a hold under way.
    // Zero or less means no wait at all.
    const std::int64_t hold = switches_->hold_ms.load();
    if (hold > 0) co_await common::async::sleep_for(std::chrono::milliseconds(hold));
  }

  std::shared_ptr<remote::RemoteBackend> inner_;
  std::shared_ptr<FixtureSwitches> switches_;
};

}  // namespace

std::string_view operation_name(Operation operation) noexcept {
  // No range check: the value must be one of the enum's. The view points at a literal and stays
  // valid.
  return kOperationNames[static_cast<std::size_t>(operation)];
}

std::shared_ptr<remote::RemoteBackend> FixtureFaults::served(std::shared_ptr<remote::RemoteBackend> backend) {
  // Each call makes a new wrapper, but they all share the same switches, so their counts add up in
  // one place.
  return std::make_shared<SwitchedBackend>(std::move(backend), switches_);
}

std::optional<std::string> FixtureFaults::save_failure() {
  // Asked afresh for each save, so a test can let one save fail and the next go through. No text
  // means no failure.
  if (switches_->fail_save.load()) return std::string(kSaveSwitchedOffText);
  return std::nullopt;
}

}  // namespace brackmoor::engine::remote_access_fixture_unit
