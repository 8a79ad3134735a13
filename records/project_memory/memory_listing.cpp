/*
 * Reads a project's memories out of SQLite and keeps those whose source still stands.
 * list_memory_records loads all rows, then adds each record's metadata, tests its source and cuts
 * the page from what is left. The metadata has to be attached before the test, because
 * source_holds reads it. Filtering happens in code, not in SQL, so the cost follows the size of
 * the project and not of the page.
 */
#include "records/project_memory/memory_listing.h"

#include "common/json/json.h"
#include "records/chat_search/chat_row_map.h"
#include "records/chat_search/memory_record.h"
#include "records/project_memory/memory_sql.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::sqlite::Connection;

// The id breaks ties between equal times, so rows keep one order from page to page.
constexpr std::string_view kListSql =
    "SELECT id,project_id,text,topic,kind,status,source_chat_id,source_message_id,source_quote,source_chat_title,"
    "created_at,updated_at,revision,origin,supersedes_id,last_used_at,usage_count FROM project_memory_records WHERE "
    "project_id=?1 AND tombstone=0 ORDER BY updated_at DESC,id";
constexpr std::string_view kMetadataSql = "SELECT metadata FROM project_memory_records WHERE id=?1";

// Whether a sourced record still rests on its chat, message and quote.
common::Result<bool> source_holds(Connection& connection, const bj::object& record,
                                  const std::vector<std::string>& chat_ids) {
  const auto* source = record.if_contains("source");
  if (!source || !source->is_object()) return true;
  const auto& from = source->get_object();
  const std::string_view chat_id = common::json::text_member(from, "chatId");
  // The chat test needs no query, so it comes before the message is read. It also applies to
  // observed operations, which skip only the quote test.
  if (std::find(chat_ids.begin(), chat_ids.end(), chat_id) == chat_ids.end()) return false;
  auto content = read_indexed_message(connection, chat_id, common::json::text_member(from, "messageId"),
                                      IndexedRoles::Conversation);
  if (!content) return std::unexpected(std::move(content.error()));
  const auto* metadata = record.if_contains("metadata");
  // An operation's text describes a command's result and need not appear in the message, so it
  // isn't searched for.
  if (metadata && metadata->is_object() && metadata->get_object().contains("operation")) return true;
  return content->has_value() && (*content)->find(common::json::text_member(from, "quote")) != std::string::npos;
}

}  // namespace

bj::value parse_memory_metadata(std::string_view text) {
  auto parsed = common::json::parse(text);
  // Only a failed parse becomes an empty object. Valid JSON of another type, such as an array, is
  // returned as it is, so readers check is_object first.
  if (!parsed) return bj::object();
  return std::move(*parsed);
}

common::Result<bj::value> read_memory_metadata(Connection& connection, std::string_view record_id) {
  auto metadata = memory_sql::first_text(connection, kMetadataSql, record_id);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return metadata->has_value() ? parse_memory_metadata(**metadata) : bj::value(bj::object());
}

common::Result<MemoryPage> list_memory_records(Connection& connection, std::string_view project_id,
                                               const std::vector<std::string>& chat_ids, std::uint64_t offset,
                                               std::uint64_t limit) {
  // The rows are read out first: the per-record look-ups use statements of
  // their own while the listing is open.
  std::vector<bj::object> rows;
  {
    auto statement = memory_sql::bound(connection, kListSql, project_id);
    if (!statement) return std::unexpected(std::move(statement.error()));
    while (true) {
      auto row = memory_sql::first_row(*statement);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto record = memory_record_from_row(*statement);
      if (!record) return std::unexpected(std::move(record.error()));
      rows.push_back(std::move(*record));
    }
  }
  MemoryPage page;
  const std::uint64_t page_size = std::clamp<std::uint64_t>(limit, 1, kMemoryPageMax);
  // The loop runs on after the page is full, because total has to count every visible record.
  for (auto& record : rows) {
    auto metadata = read_memory_metadata(connection, common::json::text_member(record, "id"));
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    record.emplace("metadata", std::move(*metadata));
    auto visible = source_holds(connection, record, chat_ids);
    if (!visible) return std::unexpected(std::move(visible.error()));
    if (!*visible) continue;
    // total is still this record's index among the visible ones: offset 2 and limit 2 keep indexes
    // 2 and 3. Testing total >= offset first stops the unsigned subtraction from wrapping, and
    // subtracting avoids an overflow in offset + page_size.
    if (page.total >= offset && page.total - offset < page_size) page.records.emplace_back(std::move(record));
    ++page.total;
  }
  return page;
}

}  // namespace brackmoor::records
