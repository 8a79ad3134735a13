/*
 * Serves chat indexing, chat search and project memory operations from one chat search store.
 * Indexing and removal go into a shared queue, while searches and memory operations are packed
 * into closures that own their inputs, run on the blocking pool and pass through the same queue's
 * after_queued, so they see the writes queued before them. A role built without a store has no
 * queue, and the searches and memory operations then go to a fallback host. The opening function
 * at the end builds the role from the unit context, publishes it and ties the queue's close to
 * shutdown.
 */
#include "engine/chat_search/chat_search_subsystem.h"

#include "app-core/core/core_work.h"
#include "common/async/offload.h"
#include "engine/app_lock/app_lock_operations.h"
#include "engine/record_stores/project_memory_operation.h"
#include "engine/link/window_events.h"
#include "records/chat_search/chat_index_queue.h"
#include "records/chat_search/chat_memory_search.h"
#include "records/chat_search/chat_message_search.h"
#include "records/chat_search/chat_search_store.h"
#include "records/project_memory/memory_learning.h"
#include "records/record_stores/record_stores.h"
#include "services/lock/app_lock.h"

#include <utility>

namespace brackmoor::engine::host {

namespace {

constexpr std::string_view kStorageErrorType = "storage-error";

}  // namespace

// The fallback's closure copies the member privacy_lock_, because the parameter has already been
// moved from. Members initialise in declaration order, so privacy_lock_ has to stay declared
// before unserved_.
ChatIndexRole::ChatIndexRole(std::shared_ptr<records::ChatSearchStore> store,
                             common::async::BlockingPool* blocking_pool, std::function<void(bj::value)> emit_event,
                             std::shared_ptr<services::PrivacyLock> privacy_lock)
    : store_(std::move(store)),
      blocking_pool_(blocking_pool),
      privacy_lock_(std::move(privacy_lock)),
      unserved_(core::unserved_chat_index([lock = privacy_lock_] { return ensure_host_unlocked(*lock); })) {
  // Leaving here keeps queue_ null, and that null is what the other methods test to tell that
  // there is no store.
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
  // Written out on the worker: the JSON form of a chat of a few hundred
  // messages takes a good part of a millisecond, which a turn would pay on
  // its way to the model and again before "finished".
  std::string chat_id = chat.id;
  // The id was copied out beforehand because arguments are evaluated in no fixed order, and moving
  // the chat first could leave it empty. The shared pointer lets the closure be copied without
  // copying the chat.
  queue_->index(std::move(chat_id), [copy = std::make_shared<const core::Chat>(std::move(chat))] {
    return std::make_shared<const bj::value>(core::chat_to_value(*copy));
  });
}

void ChatIndexRole::unindex_chat(std::string_view chat_id) {
  // The view may not outlive this call, so the queue gets a string of its own.
  if (queue_) queue_->remove(std::string(chat_id));
}

Task<Result<bj::value>> ChatIndexRole::search_chat(std::string chat_id, std::string query, std::size_t limit,
                                                   std::size_t budget, std::vector<std::string> filters) {
  if (!queue_) co_return co_await unserved_->search_chat(std::move(chat_id), std::move(query), limit, budget,
                                                         std::move(filters));
  // The closure holds its own references to the queue and the store and owns the query values, so
  // nothing in it points back into the role while it waits on the pool.
  auto search = [queue = queue_, store = store_, chat_id = std::move(chat_id), query = std::move(query), limit, budget,
                 filters = std::move(filters)] {
    return queue->after_queued(
        [&] { return records::search_chat_messages(*store, chat_id, query, limit, budget, filters); });
  };
  auto found = co_await common::async::offload(*blocking_pool_, std::move(search));
  // The search reports failure as a bare error, which is wrapped here as a storage error for the
  // caller.
  if (!found) co_return std::unexpected(common::CoreError::storage(std::move(found.error())));
  co_return bj::value(std::move(*found));
}

Task<Result<bj::value>> ChatIndexRole::chat_memory_search(std::vector<core::Chat> chats, std::string query,
                                                          std::size_t limit, std::size_t budget) {
  if (privacy_lock_) {
    if (auto unlocked = ensure_host_unlocked(*privacy_lock_); !unlocked) {
      co_return std::unexpected(std::move(unlocked.error()));
    }
  }
  if (!queue_) co_return co_await unserved_->chat_memory_search(std::move(chats), std::move(query), limit, budget);
  std::vector<records::MemoryChat> listed;
  listed.reserve(chats.size());
  // The search takes just the id and title of each chat, so messages are not carried to the pool.
  for (const core::Chat& chat : chats) listed.emplace_back(chat.id, chat.title);
  auto search = [queue = queue_, store = store_, listed = std::move(listed), query = std::move(query), limit, budget] {
    return queue->after_queued([&] { return records::search_chat_memory(*store, listed, query, limit, budget); });
  };
  auto found = co_await common::async::offload(*blocking_pool_, std::move(search));
  if (!found) co_return std::unexpected(common::CoreError::storage(std::move(found.error())));
  co_return bj::value(std::move(*found));
}

Task<Result<bj::value>> ChatIndexRole::project_memory_operation(std::string operation, std::string project_id,
                                                                std::string chat_id, std::vector<core::Chat> chats,
                                                                bj::object args) {
  std::vector<core::MemoryOperation> one;
  one.push_back(core::MemoryOperation{.operation = std::move(operation), .args = std::move(args)});
  std::vector<Result<bj::value>> answers = co_await project_memory_operations(
      std::move(one), std::move(project_id), std::move(chat_id), std::move(chats));
  // There is an answer to take: a locked app yields one refusal, and a run over one operation
  // yields one result, whether it succeeded or failed.
  co_return std::move(answers.front());
}

// The answers can be fewer than the operations, so callers must not index them by operation
// without checking the size. A locked app gives a single refusal however many were asked.
Task<std::vector<Result<bj::value>>> ChatIndexRole::project_memory_operations(
    std::vector<core::MemoryOperation> operations, std::string project_id, std::string chat_id,
    std::vector<core::Chat> chats) {
  if (privacy_lock_) {
    if (auto unlocked = ensure_host_unlocked(*privacy_lock_); !unlocked) {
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
            run_project_memory_operation(*store, asked.operation, project_id, chat_id, chats, asked.args));
        // A failure ends the batch but stays in it as the last answer: if the second of three
        // operations fails, two answers return and the third never runs.
        if (!answers.back()) break;
      }
      return answers;
    });
  };
  co_return co_await common::async::offload(*blocking_pool_, std::move(run));
}

// Reached from the shutdown hook and again from the destructor, so the queue's close has to
// tolerate a repeated call.
void ChatIndexRole::close() {
  if (queue_) queue_->close();
}

Task<Result<core::Subsystem>> open_chat_search_unit(const UnitContext& context) {
  auto stores = context.need<records::RecordStores>();
  if (!stores) co_return std::unexpected(std::move(stores.error()));
  // Either a null stores pointer or a null chat_search member gives a role without a store; only a
  // failed lookup stops the unit from opening.
  auto store = *stores ? (*stores)->chat_search : nullptr;
  auto emitter = std::make_shared<WindowEventEmitter>(
      context.link, EventHooks{.is_app_locked = context.app_lock_probe(), .forward_questions_to_pets = {}});
  auto role = std::make_shared<ChatIndexRole>(
      std::move(store), context.blocking_pool, [emitter](bj::value event) { emitter->emit(std::move(event)); },
      context.privacy_lock);
  core::Subsystem unit;
  if (auto provided = context.provide<core::ChatIndexHost>(role); !provided) {
    co_return std::unexpected(std::move(provided.error()));
  }
  // Before the record stores close (closes run from the end of the list).
  unit.hooks.shutdown = [role, pool = context.blocking_pool]() -> Task<void> {
    // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
    auto close = [role] { role->close(); };
    // Closing waits for queued runs, so it happens on the pool rather than on the thread driving
    // shutdown. The hook's own reference keeps the role alive until then.
    co_await common::async::offload(*pool, std::move(close));
  };
  co_return unit;
}

}  // namespace brackmoor::engine::host
