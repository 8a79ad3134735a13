#include "engine/chat_search/chat_search_unit.h"

#include "app-core/core/core_work.h"
#include "app-core/core/page_events.h"
#include "app-core/records/chat.h"
#include "common/async/offload.h"
#include "engine/app_lock/app_lock_operations.h"
#include "engine/link/window_events.h"
#include "engine/record_stores/project_memory_operation.h"
#include "engine/unit/unit_spec.h"
#include "records/chat_search/chat_index_queue.h"
#include "records/chat_search/chat_memory_search.h"
#include "records/chat_search/chat_message_search.h"
#include "records/chat_search/chat_record.h"
#include "records/chat_search/chat_search_store.h"
#include "records/project_memory/memory_learning.h"
#include "records/record_stores/record_stores.h"
#include "services/lock/app_lock.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::engine::chat_search_unit {

namespace {

constexpr std::string_view kStorageErrorType = core::page_event("storage-error");

/// Chats whose records the worker keeps between their runs.
constexpr std::size_t kKeptChats = 3;
/// The largest record kept, in bytes of its written form: a chat past it is
/// not kept but made whole for each run, so that a chat of long messages is
/// never held in memory beside the workspace's copy.
constexpr std::size_t kKeptRecordBytes = 2 * 1024 * 1024;
/// Chats remembered as indexed once: a chat's record is kept from its second
/// run on, so that the first indexing of every chat at start keeps nothing.
constexpr std::size_t kSeenChats = 32;

}  // namespace

/// What the worker keeps of the chats it indexed last, most recent first:
/// each one's messages as its last run saw them and its record in parts,
/// whose message forms were made from them. A run compares the chat's
/// messages with those kept and makes the JSON form of the changed ones
/// alone; a chat's other members are small and made each time. Reached only
/// from the runs, on the worker.
struct ChatIndexRole::KeptChats {
  struct Kept {
    std::string chat_id;
    std::vector<core::Message> messages;
    records::ChatRecord record;
  };
  std::deque<Kept> kept;
  std::deque<std::string> seen;

  std::optional<common::Result<records::ChatIndexOutcome>> index(records::ChatSearchStore& store,
                                                                 const records::UserMessageLearner& learner,
                                                                 std::shared_ptr<core::Chat>& handed) {
    Kept entry;
    const auto found = std::ranges::find(kept, handed->id, &Kept::chat_id);
    const bool keeping = found != kept.end() || std::ranges::find(seen, handed->id) != seen.end();
    if (found != kept.end()) {
      entry = std::move(*found);
      kept.erase(found);
    } else {
      entry.chat_id = handed->id;
    }
    {
      // The handed copy shares the workspace's messages until it lets them
      // go, which it does here: a change to the chat meanwhile would copy them.
      const core::MessageList messages = std::move(handed->messages);
      handed->messages.clear();
      entry.record.set_members(core::chat_to_value(*handed));
      handed.reset();
      const std::vector<core::Message>& now = messages.items();
      std::size_t same = 0;
      const std::size_t comparable = std::min({entry.messages.size(), entry.record.message_count(), now.size()});
      while (same < comparable && entry.messages[same] == now[same]) ++same;
      entry.record.keep_messages(same);
      for (std::size_t i = same; i < now.size(); ++i) entry.record.append_message(core::message_to_value(now[i]));
      if (keeping) {
        entry.messages.erase(entry.messages.begin() + static_cast<std::ptrdiff_t>(same), entry.messages.end());
        entry.messages.insert(entry.messages.end(), now.begin() + static_cast<std::ptrdiff_t>(same), now.end());
      }
    }
    auto indexed = records::index_chat(store, entry.record, learner);
    if (!keeping) {
      if (std::ranges::find(seen, entry.chat_id) == seen.end()) {
        seen.push_front(std::move(entry.chat_id));
        if (seen.size() > kSeenChats) seen.pop_back();
      }
    } else if (entry.record.written_bytes() <= kKeptRecordBytes) {
      kept.push_front(std::move(entry));
      if (kept.size() > kKeptChats) kept.pop_back();
    }
    return indexed;
  }
};

ChatIndexRole::ChatIndexRole(std::shared_ptr<records::ChatSearchStore> store,
                             common::async::BlockingPool* blocking_pool, std::function<void(bj::value)> emit_event,
                             std::shared_ptr<services::PrivacyLock> privacy_lock)
    : store_(std::move(store)),
      blocking_pool_(blocking_pool),
      privacy_lock_(std::move(privacy_lock)),
      unserved_(core::unserved_chat_index([lock = privacy_lock_] { return app_lock_unit::ensure_host_unlocked(*lock); })),
      kept_(std::make_shared<KeptChats>()) {
  if (!store_) return;
  auto report = [emit = std::move(emit_event)](const std::string& text) {
    if (emit) emit(bj::object{{"type", kStorageErrorType}, {"message", text}});
  };
  queue_ = std::make_shared<records::ChatIndexQueue>(
      store_, std::move(report), records::ChatIndexQueue::Options{.learner = records::user_message_learner(), .before_embedding = {}});
}

ChatIndexRole::~ChatIndexRole() { close(); }

void ChatIndexRole::index_chat(core::Chat chat) {
  if (!queue_ || core::is_hidden_chat(chat)) return;
  // Made on the worker: the JSON form of a chat of a few hundred messages
  // takes a good part of a millisecond, which a turn would pay on its way to
  // the model and again before "finished"; there only the messages that
  // changed since the chat's last run are made again.
  std::string chat_id = chat.id;
  queue_->index_with(std::move(chat_id),
                     [kept = kept_, handed = std::make_shared<core::Chat>(std::move(chat))](
                         records::ChatSearchStore& store, const records::UserMessageLearner& learner) mutable {
                       return kept->index(store, learner, handed);
                     });
}

void ChatIndexRole::unindex_chat(std::string_view chat_id) {
  if (queue_) queue_->remove(std::string(chat_id));
}

Task<Result<bj::value>> ChatIndexRole::search_chat(std::string chat_id, std::string query, std::size_t limit,
                                                   std::size_t budget, std::vector<std::string> filters) {
  if (!queue_) co_return co_await unserved_->search_chat(std::move(chat_id), std::move(query), limit, budget,
                                                         std::move(filters));
  auto search = [queue = queue_, store = store_, chat_id = std::move(chat_id), query = std::move(query), limit, budget,
                 filters = std::move(filters)] {
    return queue->after_queued(
        [&] { return records::search_chat_messages(*store, chat_id, query, limit, budget, filters); });
  };
  auto found = co_await common::async::offload(*blocking_pool_, std::move(search));
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return bj::value(std::move(*found));
}

Task<Result<bj::value>> ChatIndexRole::chat_memory_search(std::vector<core::Chat> chats, std::string query,
                                                          std::size_t limit, std::size_t budget) {
  if (privacy_lock_) {
    if (auto unlocked = app_lock_unit::ensure_host_unlocked(*privacy_lock_); !unlocked) {
      co_return std::unexpected(std::move(unlocked.error()));
    }
  }
  if (!queue_) co_return co_await unserved_->chat_memory_search(std::move(chats), std::move(query), limit, budget);
  std::vector<records::MemoryChat> listed;
  listed.reserve(chats.size());
  for (const core::Chat& chat : chats) listed.emplace_back(chat.id, chat.title);
  auto search = [queue = queue_, store = store_, listed = std::move(listed), query = std::move(query), limit, budget] {
    return queue->after_queued([&] { return records::search_chat_memory(*store, listed, query, limit, budget); });
  };
  auto found = co_await common::async::offload(*blocking_pool_, std::move(search));
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return bj::value(std::move(*found));
}

Task<Result<bj::value>> ChatIndexRole::project_memory_operation(std::string operation, std::string project_id,
                                                                std::string chat_id, std::vector<core::Chat> chats,
                                                                bj::object args) {
  std::vector<core::MemoryOperation> one;
  one.push_back(core::MemoryOperation{.operation = std::move(operation), .args = std::move(args)});
  std::vector<Result<bj::value>> answers = co_await project_memory_operations(
      std::move(one), std::move(project_id), std::move(chat_id), std::move(chats));
  co_return std::move(answers.front());
}

Task<std::vector<Result<bj::value>>> ChatIndexRole::project_memory_operations(
    std::vector<core::MemoryOperation> operations, std::string project_id, std::string chat_id,
    std::vector<core::Chat> chats) {
  if (privacy_lock_) {
    if (auto unlocked = app_lock_unit::ensure_host_unlocked(*privacy_lock_); !unlocked) {
      std::vector<Result<bj::value>> refused;
      refused.push_back(std::unexpected(std::move(unlocked.error())));
      co_return refused;
    }
  }
  if (!queue_) {
    co_return co_await unserved_->project_memory_operations(std::move(operations), std::move(project_id),
                                                            std::move(chat_id), std::move(chats));
  }
  auto run = [queue = queue_, store = store_, operations = std::move(operations), project_id = std::move(project_id),
              chat_id = std::move(chat_id), chats = std::move(chats)] {
    return queue->after_queued([&] {
      std::vector<Result<bj::value>> answers;
      answers.reserve(operations.size());
      for (const core::MemoryOperation& asked : operations) {
        answers.push_back(
            record_stores_unit::run_project_memory_operation(*store, asked.operation, project_id, chat_id, chats, asked.args));
        if (!answers.back()) break;
      }
      return answers;
    });
  };
  co_return co_await common::async::offload(*blocking_pool_, std::move(run));
}

void ChatIndexRole::close() {
  if (queue_) queue_->close();
}

Task<Result<core::Unit>> open_chat_search_unit(const UnitContext& context) {
  auto stores = context.need<records::RecordStores>();
  if (!stores) co_return std::unexpected(std::move(stores.error()));
  auto store = *stores ? (*stores)->chat_search : nullptr;
  auto emitter = std::make_shared<WindowEventEmitter>(
      context.link, EventHooks{.is_app_locked = context.app_lock_probe(), .forward_questions_to_pets = {}});
  auto role = std::make_shared<ChatIndexRole>(
      std::move(store), context.blocking_pool, [emitter](bj::value event) { emitter->emit(std::move(event)); },
      context.privacy_lock);
  core::Unit unit;
  if (auto provided = context.provide<core::ChatIndexHost>(role); !provided) {
    co_return std::unexpected(std::move(provided.error()));
  }
  // Before the record stores close (closes run from the end of the list).
  unit.hooks.shutdown = [role, pool = context.blocking_pool]() -> Task<void> {
    // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
    auto close = [role] { role->close(); };
    co_await common::async::offload(*pool, std::move(close));
  };
  co_return unit;
}


std::vector<UnitSpec> chat_search_unit_specs() {
  return {{.name = "chat search",
           .open = open_chat_search_unit,
           .needs = services<records::RecordStores>(),
           .provides = services<core::ChatIndexHost>()}};
}

}  // namespace brackmoor::engine::chat_search_unit
