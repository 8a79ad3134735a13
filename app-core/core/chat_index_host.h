// The host's search index over chats and the project memory beside it.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/records/chat.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

class ServiceRegistry;

/// One operation on a project's memory and its arguments.
struct MemoryOperation {
  std::string operation;
  bj::object args;
};

/// The chat index and the project memory as the core reaches them.
class ChatIndexHost {
 public:
  /// The role's name, as the host's lock check says it.
  static constexpr std::string_view kRoleName = "chat_index";
  /// Where no unit provides the role: unserved_chat_index, which asks the
  /// app-lock role whether the lock allows project memory.
  static std::shared_ptr<ChatIndexHost> unserved(const ServiceRegistry& services);

  virtual ~ChatIndexHost() = default;
  /// Adds the chat to the index or refreshes its entry; the host keeps the
  /// chat given, so a caller with a copy of its own moves it in.
  virtual void index_chat(Chat chat) = 0;
  /// Removes the chat from the index.
  virtual void unindex_chat(std::string_view chat_id) = 0;
  /// Searches one chat: at most `limit` hits within `budget`, leaving out
  /// the message ids in `filters`. The search sees every change of the
  /// chat indexed before it was asked.
  virtual Task<Result<bj::value>> search_chat(std::string chat_id, std::string query, std::size_t limit,
                                              std::size_t budget, std::vector<std::string> filters) = 0;
  /// Searches the earlier passages of the given chats (id and title): at
  /// most `limit` within `budget`, after the runs indexed before it.
  virtual Task<Result<bj::value>> chat_memory_search(std::vector<Chat> chats, std::string query, std::size_t limit,
                                                     std::size_t budget) = 0;
  /// One operation on a project's memory, asked from a chat; `chats` are the
  /// project's visible chats (id and title). The store blocks, so the host
  /// runs it off the run time's threads.
  virtual Task<Result<bj::value>> project_memory_operation(std::string operation, std::string project_id,
                                                           std::string chat_id, std::vector<Chat> chats,
                                                           bj::object args) = 0;
  /// Operations on one project's memory asked together, answered in their
  /// order, each as project_memory_operation answers it; the answers end
  /// with the first that failed. A host may run them in one trip to its
  /// store, after the runs indexed before the call; by default each is
  /// asked in turn.
  virtual Task<std::vector<Result<bj::value>>> project_memory_operations(std::vector<MemoryOperation> operations,
                                                                         std::string project_id, std::string chat_id,
                                                                         std::vector<Chat> chats);
};

/// The chat index without a store: no chat is indexed and nothing can be
/// searched; no project memory is kept, so once `ensure_unlocked` (the
/// host's lock refusal) allows it a listing finds no records and the other
/// operations are unavailable.
std::shared_ptr<ChatIndexHost> unserved_chat_index(std::function<Status()> ensure_unlocked);

}  // namespace brackmoor::core
