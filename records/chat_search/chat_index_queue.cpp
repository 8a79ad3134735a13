#include "records/chat_search/chat_index_queue.h"

#include "records/chat_search/chat_search_store.h"
#include "records/chat_search/chunk_vectors.h"

#include <boost/json/value.hpp>

#include <pthread.h>

namespace brackmoor::records {

ChatIndexQueue::ChatIndexQueue(std::shared_ptr<ChatSearchStore> store, FailureSink on_failure, Options options)
    : store_(std::move(store)), on_failure_(std::move(on_failure)), options_(std::move(options)) {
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
    if (const auto* id = chat->if_contains("id"); id != nullptr && id->is_string()) chat_id = id->get_string();
  }
  index(std::move(chat_id), [record = std::move(record)] { return record; });
}

void ChatIndexQueue::index(std::string chat_id, RecordMaker make) {
  if (!make) return;
  index_with(std::move(chat_id),
             [make = std::move(make)](ChatSearchStore& store, const UserMessageLearner& learner)
                 -> std::optional<std::expected<ChatIndexOutcome, std::string>> {
               const std::shared_ptr<const boost::json::value> record = make();
               if (!record) return std::nullopt;
               return index_chat(store, *record, learner);
             });
}

void ChatIndexQueue::index_with(std::string chat_id, Indexing indexing) {
  if (!indexing) return;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    if (!chat_id.empty()) {
      if (auto waiting = waiting_index_.find(chat_id); waiting != waiting_index_.end()) {
        for (Run& run : runs_) {
          if (run.sequence == waiting->second) {
            run.indexing = std::move(indexing);
            return;
          }
        }
      }
    }
    Run run{++queued_, chat_id, std::move(indexing)};
    if (!chat_id.empty()) waiting_index_[chat_id] = run.sequence;
    runs_.push_back(std::move(run));
  }
  wake_worker_.notify_one();
}

void ChatIndexQueue::remove(std::string chat_id) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    // A later record of the chat must not replace a run queued before the removal.
    waiting_index_.erase(chat_id);
    runs_.push_back(Run{++queued_, std::move(chat_id), nullptr});
  }
  wake_worker_.notify_one();
}

std::size_t ChatIndexQueue::waiting_runs() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

void ChatIndexQueue::wait_for_runs_queued_before() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = queued_;
  run_done_.wait(lock, [&] { return done_ >= ticket || closed_; });
}

void ChatIndexQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_worker_.notify_all();
  std::call_once(joined_, [this] {
    if (worker_.joinable()) worker_.join();
  });
}

void ChatIndexQueue::work() {
  for (;;) {
    std::unique_lock lock(mutex_);
    wake_worker_.wait(lock, [&] { return !runs_.empty() || !to_embed_.empty() || closing_; });
    if (!runs_.empty()) {
      Run run = std::move(runs_.front());
      runs_.pop_front();
      if (auto waiting = waiting_index_.find(run.chat_id);
          waiting != waiting_index_.end() && waiting->second == run.sequence) {
        waiting_index_.erase(waiting);
      }
      lock.unlock();
      run_one(run);
      lock.lock();
      done_ = run.sequence;
      lock.unlock();
      run_done_.notify_all();
      continue;
    }
    if (closing_) {
      closed_ = true;
      lock.unlock();
      run_done_.notify_all();
      return;
    }
    std::string chat_id = std::move(to_embed_.front());
    to_embed_.pop_front();
    to_embed_set_.erase(chat_id);
    lock.unlock();
    embed_one(chat_id);
  }
}

void ChatIndexQueue::run_one(const Run& run) {
  if (!run.indexing) {
    (void)remove_chat_from_index(*store_, run.chat_id);
    std::lock_guard lock(mutex_);
    if (to_embed_set_.erase(run.chat_id) != 0) std::erase(to_embed_, run.chat_id);
    return;
  }
  auto ran = run.indexing(*store_, options_.learner);
  if (!ran) return;
  auto& indexed = *ran;
  if (!indexed) {
    if (on_failure_) on_failure_(indexed.error());
    return;
  }
  if (!indexed->vectors_missing) return;
  std::lock_guard lock(mutex_);
  if (to_embed_set_.insert(run.chat_id).second) to_embed_.push_back(run.chat_id);
}

void ChatIndexQueue::embed_one(const std::string& chat_id) {
  if (options_.before_embedding) options_.before_embedding(chat_id);
  auto finished = embed_chat_chunks(*store_, chat_id, kEmbeddingBatch, [this] {
    std::lock_guard lock(mutex_);
    return !runs_.empty() || closing_;
  });
  if (!finished) {
    if (on_failure_) on_failure_(finished.error());
    return;
  }
  if (*finished) return;
  // Runs wait: this chat's embedding goes on after them.
  std::lock_guard lock(mutex_);
  if (!closing_ && to_embed_set_.insert(chat_id).second) to_embed_.push_front(chat_id);
}

}  // namespace brackmoor::records
