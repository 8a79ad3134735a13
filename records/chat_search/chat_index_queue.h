// The chat index's worker: one thread that runs indexing and removal runs
// in the order they were asked, each chat's newer queued record replacing
// its older one, and embeds missing chunk vectors whenever no run waits.
// Callers only queue (a copy of the chat's JSON form, or what makes or
// indexes it on the worker), so indexing never runs on the caller's thread;
// a search waits for the runs queued before it
// and then runs beside any embedding, which holds the store's lock only to
// read and store vectors.
#pragma once

#include "common/async/guarded.h"
#include "common/errors/core_error.h"
#include "records/chat_search/chat_indexer.h"

#include <boost/json/fwd.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace brackmoor::records {

class ChatSearchStore;

/// Chunks embedded between two looks at the run queue.
inline constexpr std::size_t kEmbeddingBatch = 32;

class ChatIndexQueue {
 public:
  /// Told the text of every failed run (not of removals, whose failures
  /// the index shrugs off). Called on the worker thread.
  using FailureSink = std::function<void(const std::string&)>;

  struct Options {
    /// Handed to every indexing run.
    UserMessageLearner learner;
    /// Called on the worker before it embeds a chat's chunks (tests hold
    /// the embedding there).
    std::function<void(const std::string& chat_id)> before_embedding;
  };

  /// Makes a chat's JSON form on the worker, when its run starts.
  using RecordMaker = std::function<std::shared_ptr<const boost::json::value>()>;
  /// Indexes a chat on the worker when its run starts, given the store and
  /// the runs' learner, as index_chat does; none when it indexed nothing.
  using Indexing = std::function<std::optional<common::Result<ChatIndexOutcome>>(ChatSearchStore& store,
                                                                                 const UserMessageLearner& learner)>;

  /// Starts the worker.
  ChatIndexQueue(std::shared_ptr<ChatSearchStore> store, FailureSink on_failure, Options options = {});
  ChatIndexQueue(const ChatIndexQueue&) = delete;
  ChatIndexQueue& operator=(const ChatIndexQueue&) = delete;
  /// Closes (see close()).
  ~ChatIndexQueue();

  /// Queues an indexing run of the chat `record`; while a run of the same
  /// chat waits unstarted, it takes this record instead. Ignored once closed.
  void index(std::shared_ptr<const boost::json::value> record);
  /// The same for the chat `chat_id` whose record `make` makes on the
  /// worker as the run starts; a maker replaced while waiting is never
  /// called, and one that makes nothing indexes nothing.
  void index(std::string chat_id, RecordMaker make);
  /// The same for the chat `chat_id` that `indexing` indexes itself on the
  /// worker (from a record the caller keeps between runs, say); one
  /// replaced while waiting is never called.
  void index_with(std::string chat_id, Indexing indexing);
  /// Queues the chat's removal from the index. Ignored once closed.
  void remove(std::string chat_id);

  /// Blocks until every run queued before the call has ended (or the queue
  /// closed), then runs `operation` on the caller's thread and answers it.
  template <class Operation>
  auto after_queued(Operation&& operation) {
    wait_for_runs_queued_before();
    return std::forward<Operation>(operation)();
  }

  /// Runs that wait unstarted.
  std::size_t waiting_runs() const;

  /// Finishes the runs queued so far, drops embedding still to do and ends
  /// the worker. Later calls do nothing.
  void close();

 private:
  struct Run {
    std::uint64_t sequence = 0;
    std::string chat_id;
    Indexing indexing;  // empty for a removal
  };

  void wait_for_runs_queued_before();
  void work();
  void run_one(const Run& run);
  void embed_one(const std::string& chat_id);
  void enqueue(Run run);

  std::shared_ptr<ChatSearchStore> store_;
  FailureSink on_failure_;
  Options options_;

  /// What the queue's lock guards.
  struct Queue {
    std::deque<Run> runs;
    /// The waiting indexing run of each chat, by its sequence number.
    std::unordered_map<std::string, std::uint64_t> waiting_index;
    /// Chats whose chunks still lack vectors, in the order they were found.
    std::deque<std::string> to_embed;
    std::unordered_set<std::string> to_embed_set;
    std::uint64_t queued = 0;
    std::uint64_t done = 0;
    bool closing = false;
    bool closed = false;
  };

  mutable common::async::Guarded<Queue> queue_;
  std::condition_variable wake_worker_;  ///< with `queue_`: a run, a chat to embed or the close
  std::condition_variable run_done_;     ///< with `queue_`: a run ended or the worker closed

  std::once_flag joined_;
  std::thread worker_;
};

}  // namespace brackmoor::records
