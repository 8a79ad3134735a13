/*
 * Runs each project memory operation inside ChatSearchStore::run, which supplies the connection,
 * and answers one JSON object or an error. Saving, deleting, learning and the learning switch are
 * handed straight to functions that do the work on that connection. Only listing and usage
 * recording build their answer here. Listing reads a page of records, puts current chat titles on
 * it, matches it against the chat's latest usage snapshot and adds the learning settings, all in a
 * single run. The first step that fails ends the operation, so no partial answer is returned.
 */
#include "records/project_memory/memory_operations.h"

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "records/chat_search/chat_search_store.h"
#include "records/project_memory/memory_learning.h"
#include "records/project_memory/memory_listing.h"
#include "records/project_memory/memory_save.h"
#include "records/project_memory/memory_sql.h"
#include "records/project_memory/memory_state.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::sqlite::Connection;
using JsonText = common::Result<bj::object>;

// Latest means the highest rowid, not a stored time. Only this one snapshot counts, so ids from
// earlier replies drop out even when the newest snapshot names none.
constexpr std::string_view kLatestSnapshotSql =
    "SELECT message_id FROM project_memory_usage_snapshots WHERE project_id=?1 AND chat_id=?2 ORDER BY rowid DESC "
    "LIMIT 1";
constexpr std::string_view kUsageItemsSql =
    "SELECT record_id FROM project_memory_usage_items WHERE project_id=?1 AND chat_id=?2 AND message_id=?3";

// The ids the chat's latest usage snapshot names that are on the page.
common::Result<bj::array> page_used_ids(Connection& connection, std::string_view project_id, std::string_view chat_id,
                                        const bj::array& page) {
  bj::array used;
  auto latest = memory_sql::first_text(connection, kLatestSnapshotSql, project_id, chat_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // A chat without a snapshot is a normal case and gives an empty list, not an error.
  if (!latest->has_value()) return used;
  std::set<std::string_view> on_page;
  // The set holds views into the page's own strings, so the page must stay unchanged and unmoved
  // until the loop below is done.
  for (const auto& record : page) on_page.insert(common::json::text_member(record, "id"));
  auto items = memory_sql::bound(connection, kUsageItemsSql, project_id, chat_id, **latest);
  if (!items) return std::unexpected(std::move(items.error()));
  while (true) {
    auto row = memory_sql::first_row(*items);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    std::string id = items->column_text(0);
    // Ids on other pages are left out. With ids a and c on the page and a and b in the snapshot,
    // the answer is just a.
    if (on_page.contains(id)) used.emplace_back(id);
  }
  return used;
}

JsonText list_under_lock(Connection& connection, ChatSearchStore& store, std::string_view project_id,
                         std::string_view chat_id, const std::vector<MemoryChat>& chats, std::uint64_t offset) {
  // Both sides of this map are views into `chats`. If an id occurs twice, emplace keeps the first
  // title.
  std::map<std::string_view, std::string_view> titles;
  std::vector<std::string> chat_ids;
  chat_ids.reserve(chats.size());
  for (const auto& [id, title] : chats) {
    titles.emplace(id, title);
    chat_ids.push_back(id);
  }
  auto page = list_memory_records(connection, project_id, chat_ids, offset, kMemoryPageMax);
  if (!page) return std::unexpected(std::move(page.error()));
  bj::array outcomes;
  for (auto& record : page->records) {
    auto* source = record.get_object().if_contains("source");
    if (source && source->is_object()) {
      const auto chat = common::json::string_member(source->get_object(), "chatId");
      // A record whose chat is not in `chats`, or whose source has no chatId, keeps the title it
      // was read with.
      if (const auto found = chat ? titles.find(*chat) : titles.end(); found != titles.end()) {
        source->get_object()["chatTitle"] = found->second;
      }
    }
    // This copies the record, so it has to come after the title change above for the outcome to
    // show the same title.
    if (common::json::text_member(record, "kind") == "outcome") outcomes.push_back(record);
  }
  auto used = page_used_ids(connection, project_id, chat_id, page->records);
  if (!used) return std::unexpected(std::move(used.error()));
  auto settings = read_memory_learning(connection, project_id);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // The page size is taken now because the records are moved into the answer further down. The
  // used ids are worked out earlier for the same reason.
  const std::uint64_t shown = page->records.size();
  // The sum stops at the largest 64-bit value instead of wrapping to a small offset, which would
  // send the reader back to an early page.
  const std::uint64_t next =
      offset > std::numeric_limits<std::uint64_t>::max() - shown ? std::numeric_limits<std::uint64_t>::max()
                                                                 : offset + shown;
  // Null marks the last page. With 1,200 records, offset 500 and 500 shown, the next offset is
  // 1000; at offset 1000 with 200 shown, 1200 is not below the total, so it is null.
  const bj::value next_offset = next < page->total ? bj::value(next) : bj::value(nullptr);
  bj::object answer;
  answer.reserve(9);
  answer.emplace("records", std::move(page->records));
  answer.emplace("total", page->total);
  // An offset past the end is reported as the total: 5000 of 1,200 records comes back as 1200.
  answer.emplace("offset", std::min(offset, page->total));
  answer.emplace("nextOffset", next_offset);
  answer.emplace("nextCursor", next_offset);
  answer.emplace("usedIds", std::move(*used));
  answer.emplace("retrieval", memory_retrieval_status(store));
  answer.emplace("outcomes", std::move(outcomes));
  answer.emplace("settings", std::move(*settings));
  return answer;
}

}  // namespace

JsonText list_project_memory(ChatSearchStore& store, std::string_view project_id, std::string_view chat_id,
                             const std::vector<MemoryChat>& chats, std::uint64_t offset) {
  return store.run([&](Connection& connection) -> JsonText {
    return list_under_lock(connection, store, project_id, chat_id, chats, offset);
  });
}

JsonText save_project_memory(ChatSearchStore& store, std::string_view project_id, const bj::object& args) {
  return store.run([&](Connection& connection) { return save_memory_record(connection, project_id, args); });
}

// A missing revision is passed on as missing; it is neither refused nor given a default at this
// level.
JsonText delete_project_memory(ChatSearchStore& store, std::string_view project_id, std::string_view id,
                               std::optional<std::int64_t> expected_revision) {
  return store.run(
      [&](Connection& connection) { return disable_memory_record(connection, project_id, id, expected_revision); });
}

JsonText set_project_memory_learning(ChatSearchStore& store, std::string_view project_id,
                                     std::optional<bool> learning) {
  return store.run([&](Connection& connection) {
    // An explicit false is a value and is written as the new setting; only an absent value leads
    // to the plain read.
    return learning ? set_memory_learning(connection, project_id, *learning)
                    : read_memory_learning(connection, project_id);
  });
}

JsonText record_project_memory_usage(ChatSearchStore& store, std::string_view project_id, std::string_view chat_id,
                                     std::string_view message_id, const std::vector<std::string>& ids) {
  // The return type is spelled out because the lambda returns both an unexpected error and a plain
  // object, from which no single type could be deduced.
  return store.run([&](Connection& connection) -> JsonText {
    auto counted = record_memory_usage(connection, project_id, chat_id, message_id, ids);
    if (!counted) return std::unexpected(std::move(counted.error()));
    bj::array used;
    // The list comes from what was counted, not from `ids`, so it can differ from the request.
    for (auto& id : *counted) used.emplace_back(id);
    bj::object answer;
    answer.emplace("usedIds", std::move(used));
    return answer;
  });
}

JsonText learn_project_memory_quote(ChatSearchStore& store, std::string_view project_id, const bj::object& request) {
  // The captures by reference hold because the run hands back the lambda's own result, so the
  // lambda has finished before the arguments go away.
  return store.run(
      [&](Connection& connection) { return save_project_memory_from_quote(connection, project_id, request); });
}

JsonText learn_project_memory_operation(ChatSearchStore& store, std::string_view project_id,
                                        const bj::object& request) {
  return store.run([&](Connection& connection) { return learn_observed_operation(connection, project_id, request); });
}

}  // namespace brackmoor::records
