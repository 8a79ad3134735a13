// The chat search database, chat-search.sqlite in the data folder: the
// full-text index of chat messages, transcript chunks, index status, the
// project memory tables and the vector caches. One shared handle holds the
// one connection behind the chat index lock; every operation on the file
// takes that lock for its whole run.
#pragma once

#include "common/errors/core_error.h"
#include "records/storage/store_lock.h"

#include <boost/json/fwd.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace brackmoor::records {

struct PotionModel;
struct PotionPins;

inline constexpr std::string_view kChatIndexLockPoisonedText = "Chat index lock poisoned";
inline constexpr std::string_view kChatIndexClosedText = "Chat index is closed";
/// The database's file name in the data folder.
inline constexpr std::string_view kChatSearchFileName = "chat-search.sqlite";
/// The embedding model the retrieval status names, and its pinned revision.
inline constexpr std::string_view kEmbeddingModelName = "minishlab/potion-base-2M";
inline constexpr std::string_view kEmbeddingModelRevision = "389b9f64be5aa4ae7a6bc6fe95ef20ce485ae5da";

/// The open chat search database.
class ChatSearchStore {
 public:
  /// `model` is the embedding model loaded for the store's life, or none.
  ChatSearchStore(std::filesystem::path path, common::sqlite::Connection connection, bool model_folder_configured,
                  std::shared_ptr<const PotionModel> model = nullptr);
  ChatSearchStore(const ChatSearchStore&) = delete;
  ChatSearchStore& operator=(const ChatSearchStore&) = delete;

  /// The database file.
  const std::filesystem::path& path() const { return path_; }
  /// Whether the opener was given a model folder at all.
  bool model_folder_configured() const { return model_folder_configured_; }
  /// The embedding model, or null when the store runs keyword-only. Read
  /// without the lock: it never changes.
  const std::shared_ptr<const PotionModel>& model() const { return model_; }
  /// Takes the chat index lock and runs `operation(connection)`, which
  /// answers a result whose error is a storage error. "Chat index
  /// lock poisoned" when an earlier holder left by an exception (as one
  /// leaving this operation poisons it), "Chat index is closed" after
  /// closing.
  template <class Operation>
  auto run(Operation&& operation) -> std::invoke_result_t<Operation, common::sqlite::Connection&> {
    return lock_.run(std::forward<Operation>(operation));
  }

  /// Closes for good after "PRAGMA wal_checkpoint(TRUNCATE)"; a closed store
  /// closes again without doing anything.
  common::Status close() { return lock_.close(); }

 private:
  std::filesystem::path path_;
  bool model_folder_configured_;
  std::shared_ptr<const PotionModel> model_;
  StoreLock lock_;
};

/// Opens chat-search.sqlite in `data_folder` (made sure to be a real
/// directory first): WAL, a 5,000 ms busy timeout, every table and index
/// created when missing, the "metadata" column added to an older
/// project_memory_records, user version 2. When `model_folder` is a folder
/// (links followed) the embedding model is loaded from it once with the
/// compiled-in digests; a failed load leaves the store keyword-only. Any
/// failure of the file closes what was opened and answers its text.
/// Blocking.
common::Result<std::shared_ptr<ChatSearchStore>> open_chat_search_store(
    const std::filesystem::path& data_folder, const std::optional<std::filesystem::path>& model_folder);
/// The same with the model's files checked against `pins` instead of the
/// compiled-in digests: for tests and benchmarks that bring a model of their
/// own into a build that pins another.
common::Result<std::shared_ptr<ChatSearchStore>> open_chat_search_store(
    const std::filesystem::path& data_folder, const std::optional<std::filesystem::path>& model_folder,
    const PotionPins& pins);

/// Closes the store (see ChatSearchStore::close).
common::Status close_chat_search_store(ChatSearchStore& store);

/// The retrieval status: "mode", "model", "revision" and "status": "hybrid"
/// and "ready" with the model, else "keyword-only" and "assets-unavailable"
/// when a model folder was configured, "not-configured" when none was.
/// Takes no lock.
boost::json::object memory_retrieval_status(const ChatSearchStore& store);

/// The chats the index holds rows of: each that has an index status, a row
/// map or transcript chunks. Blocking; takes the store's lock.
common::Result<std::set<std::string>> indexed_chats(ChatSearchStore& store);

/// Removes a chat from the index: its messages (by the chat's row map when
/// it has one), transcript chunks, message and chunk vectors, index status
/// and row map, each by its own statement, stopping at the first failure.
/// Memory records and memory vectors stay.
common::Status remove_chat_from_index(ChatSearchStore& store, std::string_view chat_id);

}  // namespace brackmoor::records
