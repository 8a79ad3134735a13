/*
 * Opens the chat search database, reports how retrieval runs, and lists or removes indexed chats.
 * Opening goes in a fixed order: folder check, file, schema, then model, and the store is built
 * only after the first three succeed. A model that does not load leaves a null pointer, which the
 * retrieval status later turns into words. Listing and removal work inside the store's lock, while
 * the status reads only fields set at construction.
 */
#include "records/chat_search/chat_search_store.h"

#include "records/chat_search/chat_row_map.h"
#include "records/chat_search/chat_search_schema.h"
#include "records/embedding/potion_model.h"
#include "records/storage/storage_checks.h"
#include "records/storage/store_file.h"

#include <boost/json/object.hpp>

#include <array>

namespace brackmoor::records {
namespace {

namespace fs = std::filesystem;

// The statements that remove one chat after its messages, in order; each
// commits by itself.
constexpr std::array<std::string_view, 4> kRemoveChatSql = {
    "DELETE FROM transcript_chunks WHERE chat_id=?1",
    "DELETE FROM project_memory_message_vectors WHERE chat_id=?1",
    "DELETE FROM project_memory_chunk_vectors WHERE chat_id=?1",
    "DELETE FROM chat_index_status WHERE chat_id=?1",
};

/// Every chat the index holds rows of, by the tables a chat's rows are found by.
constexpr std::string_view kIndexedChatsSql =
    "SELECT chat_id FROM chat_index_status UNION SELECT chat_id FROM chat_index_row_map "
    "UNION SELECT DISTINCT chat_id FROM transcript_chunks";

}  // namespace

// The connection moves into `lock_`, so from here on it is reached only through `run` and `close`.
ChatSearchStore::ChatSearchStore(fs::path path, common::sqlite::Connection connection, bool model_folder_configured,
                                 std::shared_ptr<const PotionModel> model)
    : path_(std::move(path)),
      model_folder_configured_(model_folder_configured),
      model_(std::move(model)),
      lock_(StoreLockTexts{kChatIndexLockPoisonedText, kChatIndexClosedText}, std::move(connection)) {}

common::Result<std::shared_ptr<ChatSearchStore>> open_chat_search_store(const fs::path& data_folder,
                                                                        const std::optional<fs::path>& model_folder) {
  return open_chat_search_store(data_folder, model_folder, compiled_potion_pins());
}

common::Result<std::shared_ptr<ChatSearchStore>> open_chat_search_store(const fs::path& data_folder,
                                                                        const std::optional<fs::path>& model_folder,
                                                                        const PotionPins& pins) {
  if (auto checked = ensure_storage_directory(data_folder); !checked) return std::unexpected(checked.error());
  fs::path path = data_folder / kChatSearchFileName;
  auto connection = open_sqlite_store_file(path);
  if (!connection) return std::unexpected(connection.error());
  // A failure drops the connection, which closes it.
  if (auto schema = apply_chat_search_schema(*connection); !schema) return std::unexpected(schema.error());
  // Stays null in three cases: no folder was given, the path is no folder, or the load failed. The
  // first is reported as "not-configured", the other two as "assets-unavailable".
  std::shared_ptr<const PotionModel> model;
  // Selects the overload of `is_directory` that does not throw: a path that cannot be examined
  // answers false and the store still opens.
  std::error_code not_a_folder;
  if (model_folder && fs::is_directory(*model_folder, not_a_folder)) {
    // A model that does not load is no failure of the store: it runs keyword-only.
    if (auto loaded = load_potion_model(*model_folder, pins)) model = std::make_shared<const PotionModel>(std::move(*loaded));
  }
  // Passes whether a folder was given, not whether it was usable; the status needs that difference
  // when the model is null.
  return std::make_shared<ChatSearchStore>(std::move(path), std::move(*connection), model_folder.has_value(),
                                           std::move(model));
}

common::Status close_chat_search_store(ChatSearchStore& store) { return store.close(); }

boost::json::object memory_retrieval_status(const ChatSearchStore& store) {
  boost::json::object status;
  status.reserve(4);
  const bool loaded = store.model() != nullptr;
  status.emplace("mode", loaded ? "hybrid" : "keyword-only");
  status.emplace("model", kEmbeddingModelName);
  status.emplace("revision", kEmbeddingModelRevision);
  if (loaded) {
    status.emplace("status", "ready");
  } else {
    status.emplace("status", store.model_folder_configured() ? "assets-unavailable" : "not-configured");
  }
  return status;
}

common::Result<std::set<std::string>> indexed_chats(ChatSearchStore& store) {
  return store.run([](common::sqlite::Connection& connection) -> common::Result<std::set<std::string>> {
    // UNION drops duplicates across the three tables, so a chat with a status row and five chunks
    // comes back as one row.
    auto rows = connection.cached(kIndexedChatsSql);
    if (!rows) return common::sqlite::storage_error(std::move(rows.error()));
    std::set<std::string> chats;
    for (;;) {
      auto stepped = rows->step();
      // Two layers: an empty `stepped` is a database error, a false inside it is the end of the
      // rows.
      if (!stepped) return common::sqlite::storage_error(std::move(stepped.error()));
      if (!*stepped) break;
      chats.insert(rows->column_text(0));
    }
    return chats;
  });
}

common::Status remove_chat_from_index(ChatSearchStore& store, std::string_view chat_id) {
  return store.run([&](common::sqlite::Connection& connection) -> common::Status {
    // Messages go first, while the row map that finds them is still there.
    if (auto deleted = delete_chat_messages(connection, chat_id); !deleted) return deleted;
    // The status row is the last of the four. When one of these statements fails, a chat that had
    // a status row keeps it, so `indexed_chats` still names the chat and the removal can be run
    // again. A DELETE that matches no row counts as success.
    for (const std::string_view sql : kRemoveChatSql) {
      auto statement = connection.cached(sql);
      if (!statement) return std::unexpected(common::CoreError::storage(std::move(statement.error().message)));
      if (auto bound = statement->bind(1, chat_id); !bound)
        return std::unexpected(common::CoreError::storage(std::move(bound.error().message)));
      if (auto done = statement->run(); !done)
        return std::unexpected(common::CoreError::storage(std::move(done.error().message)));
    }
    return delete_chat_row_map(connection, chat_id);
  });
}

}  // namespace brackmoor::records
