// The chat index as a unit: the chat_index role over chat-search.sqlite
// through the index's worker, and the worker's close at shutdown, before
// the record stores close.
#pragma once

#include "app-core/core/chat_index_host.h"
#include "engine/unit/unit_context.h"

#include <functional>
#include <memory>

namespace brackmoor::records {
class ChatIndexQueue;
class ChatSearchStore;
}  // namespace brackmoor::records

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine::chat_search_unit {

/// Serves the chat index role. Indexing and removal only queue work for
/// the worker (so they never wait, whoever calls them); a search runs on
/// the blocking pool once the runs queued before it have ended, and so does
/// a project memory operation, so that it sees what those runs learned.
/// Without a store every operation is answered as the role's default
/// (core::unserved_chat_index) answers it.
class ChatIndexRole final : public core::ChatIndexHost {
 public:
  /// `emit_event` shows an event to window "main"; `blocking_pool` outlives the role.
  ChatIndexRole(std::shared_ptr<records::ChatSearchStore> store, common::async::BlockingPool* blocking_pool,
                std::function<void(bj::value)> emit_event, std::shared_ptr<services::PrivacyLock> privacy_lock);
  ~ChatIndexRole() override;

  // core::ChatIndexHost
  /// Hidden chats (internal agent, internal native, multi-model worker) are never indexed.
  void index_chat(core::Chat chat) override;
  void unindex_chat(std::string_view chat_id) override;
  Task<Result<bj::value>> search_chat(std::string chat_id, std::string query, std::size_t limit, std::size_t budget,
                                      std::vector<std::string> filters) override;
  /// The lock text first while the app is locked; then the store's chat
  /// memory search after the queued runs.
  Task<Result<bj::value>> chat_memory_search(std::vector<core::Chat> chats, std::string query, std::size_t limit,
                                             std::size_t budget) override;
  /// The app lock's refusal (services::kAppLockedText) before anything else
  /// while the app is locked; then the store's operation.
  Task<Result<bj::value>> project_memory_operation(std::string operation, std::string project_id,
                                                   std::string chat_id, std::vector<core::Chat> chats,
                                                   bj::object args) override;
  /// The same lock text first; then all the operations in one trip to the
  /// blocking pool, after the queued runs.
  Task<std::vector<Result<bj::value>>> project_memory_operations(std::vector<core::MemoryOperation> operations,
                                                                 std::string project_id, std::string chat_id,
                                                                 std::vector<core::Chat> chats) override;

  /// Ends the worker once its queued runs are done; blocking.
  void close();

 private:
  std::shared_ptr<records::ChatSearchStore> store_;
  common::async::BlockingPool* blocking_pool_;
  std::shared_ptr<services::PrivacyLock> privacy_lock_;
  /// Answers in the store's place when there is none.
  std::shared_ptr<core::ChatIndexHost> unserved_;
  /// What the worker keeps of the chats it indexed last.
  struct KeptChats;
  std::shared_ptr<KeptChats> kept_;
  std::shared_ptr<records::ChatIndexQueue> queue_;
};

/// The chat index's unit, over the record stores' chat search store.
Task<Result<core::Unit>> open_chat_search_unit(const UnitContext& context);

}  // namespace brackmoor::engine::chat_search_unit
