// Project memory records: the value sets of a record and the JSON form in
// which a record leaves the store, read from a row of
// project_memory_records.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::sqlite {
class Statement;
}

namespace brackmoor::records {

/// The kinds of a memory; the first is the default.
inline constexpr std::array<std::string_view, 6> kMemoryKinds = {"fact",           "outcome",  "handoff",
                                                                 "recommendation", "decision", "preference"};
/// The statuses of a memory; the first is the default.
inline constexpr std::array<std::string_view, 3> kMemoryStatuses = {"active", "superseded", "disabled"};
/// Who made a memory: saved by the user, or learned from messages.
inline constexpr std::string_view kMemoryOriginUser = "user";
inline constexpr std::string_view kMemoryOriginLearned = "learned";

/// The 17 columns `memory_record_from_row` reads, in its order.
inline constexpr std::string_view kMemoryRecordColumns =
    "id,project_id,text,topic,kind,status,source_chat_id,source_message_id,source_quote,source_chat_title,"
    "created_at,updated_at,revision,origin,supersedes_id,last_used_at,usage_count";

/// Whether `kind` is one of the six kinds.
bool is_memory_kind(std::string_view kind);
/// Whether `status` is one of the three statuses.
bool is_memory_status(std::string_view status);

/// A record's "source": "chatId", "messageId", "quote" ("" when none) and,
/// when there is one, "chatTitle".
boost::json::object memory_source_object(std::string_view chat_id, std::string_view message_id,
                                         const std::optional<std::string>& quote,
                                         const std::optional<std::string>& chat_title);

/// The record of the current row of `row` (selected with
/// kMemoryRecordColumns): "id", "projectId", "text", "topic", "kind",
/// "status", "source", "createdAt", "updatedAt", "revision", "origin",
/// "supersedesId", "lastUsedAt", "usageCount". "source" is null unless both
/// source ids are set. A column of an unexpected type fails with the
/// database's text for it.
common::Result<boost::json::object> memory_record_from_row(const common::sqlite::Statement& row);

}  // namespace brackmoor::records
