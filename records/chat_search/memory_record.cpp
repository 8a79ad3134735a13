/*
 * Turns one database row into a memory's JSON object in two passes. The first copies the columns
 * out and checks each against a table of expected types, ending with a storage error at the first
 * mismatch; only then is the object built, with getters that rely on that check. The column enum,
 * the type table and kMemoryRecordColumns describe the same order and have to change together.
 */
#include "records/chat_search/memory_record.h"

#include "common/sqlite/sqlite.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::sqlite::Value;

// Column indexes of kMemoryRecordColumns.
enum MemoryColumn : int {
  // Counts from 0 in select order, so kColRevision is 12 and kColUsageCount 16. A column put in
  // the middle shifts the ones after it.
  kColId,
  kColProjectId,
  kColText,
  kColTopic,
  kColKind,
  kColStatus,
  kColSourceChatId,
  kColSourceMessageId,
  kColSourceQuote,
  kColSourceChatTitle,
  kColCreatedAt,
  kColUpdatedAt,
  kColRevision,
  kColOrigin,
  kColSupersedesId,
  kColLastUsedAt,
  kColUsageCount,
};

std::string_view stored_type_name(const Value& value) {
  // Looked up by the variant's index, so the names have to follow the order of Value's
  // alternatives.
  constexpr std::array<std::string_view, 5> kNames = {"Null", "Integer", "Real", "Text", "Blob"};
  return kNames[value.index()];
}

std::string column_type_error(const common::sqlite::Statement& row, int index, const Value& value) {
  return fmt::format("Invalid column type {} at index: {}, name: {}", stored_type_name(value), index,
                     row.column_name(index));
}

// How each column is read, in column order.
enum class MemoryColumnType { Text, OptionalText, Integer };
constexpr std::array<MemoryColumnType, 17> kMemoryColumnTypes = [] {
  std::array<MemoryColumnType, 17> types{};
  // Required text is the default, so a column not named below refuses NULL.
  types.fill(MemoryColumnType::Text);
  for (int i : {kColSourceChatId, kColSourceMessageId, kColSourceQuote, kColSourceChatTitle, kColSupersedesId,
                kColLastUsedAt}) {
    types[i] = MemoryColumnType::OptionalText;
  }
  types[kColRevision] = MemoryColumnType::Integer;
  types[kColUsageCount] = MemoryColumnType::Integer;
  return types;
}();

bool memory_column_fits(MemoryColumnType type, const Value& value) {
  switch (type) {
    case MemoryColumnType::Text:
      return std::holds_alternative<std::string>(value);
    case MemoryColumnType::OptionalText:
      return std::holds_alternative<std::string>(value) || std::holds_alternative<std::monostate>(value);
    // No conversion takes place: a REAL 3.0 or a text "3" is refused.
    case MemoryColumnType::Integer:
      return std::holds_alternative<std::int64_t>(value);
  }
  return false;
}

}  // namespace

bool is_memory_kind(std::string_view kind) {
  // Compares exactly, so "Fact" and an empty string are not kinds.
  return std::find(kMemoryKinds.begin(), kMemoryKinds.end(), kind) != kMemoryKinds.end();
}

bool is_memory_status(std::string_view status) {
  return std::find(kMemoryStatuses.begin(), kMemoryStatuses.end(), status) != kMemoryStatuses.end();
}

bj::object memory_source_object(std::string_view chat_id, std::string_view message_id,
                                const std::optional<std::string>& quote, const std::optional<std::string>& chat_title) {
  bj::object source;
  source.reserve(4);
  source.emplace("chatId", chat_id);
  source.emplace("messageId", message_id);
  // Both arms are string views, which gives the conditional one type and avoids a temporary copy
  // of the quote.
  source.emplace("quote", quote ? std::string_view(*quote) : std::string_view());
  if (chat_title) source.emplace("chatTitle", *chat_title);
  return source;
}

common::Result<bj::object> memory_record_from_row(const common::sqlite::Statement& row) {
  std::array<Value, 17> columns;
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    columns[i] = row.column_value(i);
    // Runs before any member is built, so a bad column yields an error and never a partial record.
    if (!memory_column_fits(kMemoryColumnTypes[i], columns[i])) {
      return std::unexpected(common::CoreError::storage(column_type_error(row, i, columns[i])));
    }
  }
  // For the required text columns only: on a NULL in an optional column std::get would throw.
  const auto text_at = [&](int i) -> const std::string& { return std::get<std::string>(columns[i]); };
  const auto optional_at = [&](int i) -> std::optional<std::string> {
    if (const auto* text = std::get_if<std::string>(&columns[i])) return *text;
    return std::nullopt;
  };
  const auto null_or_text = [&](int i) -> bj::value {
    if (const auto* text = std::get_if<std::string>(&columns[i])) return bj::value(*text);
    return bj::value(nullptr);
  };

  bj::object record;
  // The 17 columns become 14 members because the four source columns fold into one.
  record.reserve(14);
  record.emplace("id", text_at(kColId));
  record.emplace("projectId", text_at(kColProjectId));
  record.emplace("text", text_at(kColText));
  record.emplace("topic", text_at(kColTopic));
  record.emplace("kind", text_at(kColKind));
  record.emplace("status", text_at(kColStatus));
  const auto source_chat_id = optional_at(kColSourceChatId);
  const auto source_message_id = optional_at(kColSourceMessageId);
  // With only one of the two ids, the quote and title are dropped as well. An empty string still
  // counts as set; only NULL does not.
  if (source_chat_id && source_message_id) {
    record.emplace("source", memory_source_object(*source_chat_id, *source_message_id, optional_at(kColSourceQuote),
                                                  optional_at(kColSourceChatTitle)));
  } else {
    record.emplace("source", nullptr);
  }
  record.emplace("createdAt", text_at(kColCreatedAt));
  record.emplace("updatedAt", text_at(kColUpdatedAt));
  record.emplace("revision", std::get<std::int64_t>(columns[kColRevision]));
  record.emplace("origin", text_at(kColOrigin));
  record.emplace("supersedesId", null_or_text(kColSupersedesId));
  record.emplace("lastUsedAt", null_or_text(kColLastUsedAt));
  record.emplace("usageCount", std::get<std::int64_t>(columns[kColUsageCount]));
  return record;
}

}  // namespace brackmoor::records
