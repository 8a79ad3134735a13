/*
 * One worker thread takes queued indexing and removal runs in order and turns to embedding missing
 * chunk vectors only when no run is left. The public calls change the shared Queue under its lock
 * and wake the worker, which does the store's work outside that lock. Indexing that leaves vectors
 * missing puts the chat on the embedding list, and embedding gives way as soon as a run arrives.
 * Closing refuses new runs but lets the queued ones finish.
 */
#include "records/chat_search/chat_index_queue.h"

#include "common/async/guarded.h"
#include "records/chat_search/chat_search_store.h"
#include "records/chat_search/chunk_vectors.h"

#include <boost/json/value.hpp>

#include <pthread.h>

namespace brackmoor::records {

ChatIndexQueue::ChatIndexQueue(std::shared_ptr<ChatSearchStore> store, FailureSink on_failure, Options options)
    : store_(std::move(store)), on_failure_(std::move(on_failure)), options_(std::move(options)) {
  // Started in the body, once every member the worker uses has been constructed.
  worker_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "chat-index");
    work();
  });
}

ChatIndexQueue::~ChatIndexQueue() { close(); }

void ChatIndexQueue::index(std::shared_ptr<const boost::json::value> record) {
  if (!record) return;
  std::string chat_id;
  if (const auto* chat = record->if_object()) {
    // A record without a string id is queued under an empty chat id; index_chat then rejects it on
    // the worker and on_failure_ hears of it.
    if (const auto* id = chat->if_contains("id"); id != nullptr && id->is_string()) chat_id = id->get_string();
  }
  index(std::move(chat_id), [record = std::move(record)] { return record; });
}

void ChatIndexQueue::index(std::string chat_id, RecordMaker make) {
  if (!make) return;
  index_with(
      std::move(chat_id),
      [make = std::move(make)](ChatSearchStore& store,
                               const UserMessageLearner& learner) -> std::optional<common::Result<ChatIndexOutcome>> {
        const std::shared_ptr<const boost::json::value> record = make();
        if (!record) return std::nullopt;
        return index_chat(store, *record, learner);
      });
}

void ChatIndexQueue::index_with(std::string chat_id, Indexing indexing) {
  // An empty Indexing marks a removal in Run, so letting one through here would delete the chat
  // from the index.
  if (!indexing) return;
  {
    const auto queue = queue_.lock();
    if (queue->closing) return;
    if (!chat_id.empty()) {
      // The newer work takes over the waiting run's place and number: with A as run 4 and B as run
      // 5, a new A goes into run 4 and queued stays 5.
      if (auto waiting = queue->waiting_index.find(chat_id); waiting != queue->waiting_index.end()) {
        for (Run& run : queue->runs) {
          if (run.sequence == waiting->second) {
            run.indexing = std::move(indexing);
            return;
          }
        }
      }
    }
    Run run{++queue->queued, chat_id, std::move(indexing)};
    if (!chat_id.empty()) queue->waiting_index[chat_id] = run.sequence;
    queue->runs.push_back(std::move(run));
  }
  wake_worker_.notify_one();
}

void ChatIndexQueue::remove(std::string chat_id) {
  {
    const auto queue = queue_.lock();
    if (queue->closing) return;
    // A later record of the chat must not replace a run queued before the removal.
    queue->waiting_index.erase(chat_id);
    queue->runs.push_back(Run{++queue->queued, std::move(chat_id), nullptr});
  }
  wake_worker_.notify_one();
}

std::size_t ChatIndexQueue::waiting_runs() const {
  const auto queue = queue_.lock();
  return queue->runs.size();
}

void ChatIndexQueue::wait_for_runs_queued_before() {
  auto queue = queue_.lock();
  // Runs end in number order, so with queued at 3 and done at 1 this waits for runs 2 and 3, but
  // not for later runs or embedding.
  const std::uint64_t ticket = queue->queued;
  queue.wait(run_done_, [ticket](const Queue& now) { return now.done >= ticket || now.closed; });
}

void ChatIndexQueue::close() {
  {
    const auto queue = queue_.lock();
    queue->closing = true;
  }
  wake_worker_.notify_all();
  // Must not be reached from a worker callback, since a thread cannot join itself.
  std::call_once(joined_, [this] {
    if (worker_.joinable()) worker_.join();
  });
}

void ChatIndexQueue::work() {
  for (;;) {
    std::optional<Run> run;
    std::optional<std::string> embed;
    {
      auto queue = queue_.lock();
      queue.wait(wake_worker_,
                 [](const Queue& now) { return !now.runs.empty() || !now.to_embed.empty() || now.closing; });
      if (!queue->runs.empty()) {
        run.emplace(std::move(queue->runs.front()));
        queue->runs.pop_front();
        // Once started, a run can no longer be replaced. The number matters: after index (1),
        // remove (2), index (3), taking run 1 must leave the entry for run 3.
        if (auto waiting = queue->waiting_index.find(run->chat_id);
            waiting != queue->waiting_index.end() && waiting->second == run->sequence) {
          queue->waiting_index.erase(waiting);
        }
      } else if (queue->closing) {
        queue->closed = true;
      } else {
        embed.emplace(std::move(queue->to_embed.front()));
        queue->to_embed.pop_front();
        queue->to_embed_set.erase(*embed);
      }
    }
    if (run) {
      run_one(*run);
      // Set after failed runs too, or waiters would block until the close.
      queue_.lock()->done = run->sequence;
      run_done_.notify_all();
    } else if (embed) {
      embed_one(*embed);
    } else {
      run_done_.notify_all();
      return;
    }
  }
}

void ChatIndexQueue::run_one(const Run& run) {
  if (!run.indexing) {
    (void)remove_chat_from_index(*store_, run.chat_id);
    const auto queue = queue_.lock();
    // A removed chat must not stay listed for embedding.
    if (queue->to_embed_set.erase(run.chat_id) != 0) std::erase(queue->to_embed, run.chat_id);
    return;
  }
  auto ran = run.indexing(*store_, options_.learner);
  if (!ran) return;
  auto& indexed = *ran;
  if (!indexed) {
    if (on_failure_) on_failure_(indexed.error().display());
    return;
  }
  if (!indexed->vectors_missing) return;
  const auto queue = queue_.lock();
  // The set keeps a chat from being listed twice.
  if (queue->to_embed_set.insert(run.chat_id).second) queue->to_embed.push_back(run.chat_id);
}

void ChatIndexQueue::embed_one(const std::string& chat_id) {
  if (options_.before_embedding) options_.before_embedding(chat_id);
  // The callback asks for a stop when a run waits or the queue is closing.
  auto finished = embed_chat_chunks(*store_, chat_id, kEmbeddingBatch, [this] {
    const auto queue = queue_.lock();
    return !queue->runs.empty() || queue->closing;
  });
  if (!finished) {
    if (on_failure_) on_failure_(finished.error().display());
    return;
  }
  if (*finished) return;
  // Runs wait: this chat's embedding goes on after them.
  const auto queue = queue_.lock();
  if (!queue->closing && queue->to_embed_set.insert(chat_id).second) queue->to_embed.push_front(chat_id);
}

}  // namespace brackmoor::records
