// Creating and revising project memories: the one write path of a record's
// text, its supersession of another record, the tombstones of replaced
// texts and the source of learned records.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::common::sqlite {
class Connection;
}

namespace brackmoor::records {

inline constexpr std::string_view kMemoryTextBoundsText = "Project memory must contain 1–4,000 characters";
inline constexpr std::string_view kMemoryTopicTooLongText = "Project memory topic is too long";
inline constexpr std::string_view kMemoryKindUnsupportedText = "Unsupported project memory kind";
inline constexpr std::string_view kMemoryStatusUnsupportedText = "Unsupported project memory status";
inline constexpr std::string_view kMemoryNotFoundText = "Project memory not found";
inline constexpr std::string_view kMemoryDeletedText = "Deleted project memory cannot be edited";
inline constexpr std::string_view kMemoryRevisionRequiredText = "Expected project memory revision is required";
inline constexpr std::string_view kMemoryChangedText = "Project memory changed since it was read";
inline constexpr std::string_view kMemorySupersedesItselfText = "A project memory cannot supersede itself";
inline constexpr std::string_view kMemorySupersededMissingText =
    "Superseded project memory not found or is not active in this project";
inline constexpr std::string_view kMemoryNewWithRevisionText = "A new project memory cannot have an expected revision";
inline constexpr std::string_view kMemoryMetadataTooLargeText = "Memory metadata exceeds its bound";

/// The longest memory text, in characters, and topic, trimmed.
inline constexpr std::size_t kMemoryTextMaxCharacters = 4000;
inline constexpr std::size_t kMemoryTopicMaxCharacters = 120;
/// The longest metadata text a sourced save stores, in bytes.
inline constexpr std::size_t kMemoryMetadataMaxBytes = 12000;

/// Creates (no "id") or edits (an "id" at "expectedRevision") one record of
/// `project_id` from `args` ("text", "topic", "kind", "status",
/// "supersedesId"; "__source" with "metadata" makes it learned) in one
/// transaction, and answers the record as it now stands. The caller holds
/// the chat index lock.
common::Result<boost::json::object> save_memory_record(common::sqlite::Connection& connection,
                                                       std::string_view project_id, const boost::json::object& args);

/// Marks the active record `record_id` of the project superseded.
common::Status supersede_memory_record(common::sqlite::Connection& connection, std::string_view project_id,
                                       std::string_view record_id, std::string_view now);

/// Remembers a removed or replaced text's normalised hash for the project;
/// an existing tombstone keeps its first time.
common::Status insert_memory_tombstone(common::sqlite::Connection& connection, std::string_view project_id,
                                       std::string_view hash, std::string_view now);

/// A JSON integer that fits a signed 64-bit value; none for anything else
/// (a fraction, a text, null).
std::optional<std::int64_t> memory_revision_value(const boost::json::value* value);

}  // namespace brackmoor::records
