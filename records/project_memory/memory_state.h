// Changing a project's memories without rewriting their text: disabling a
// record for good, the automatic-learning switch, and which records an
// assistant message used.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::common::sqlite {
class Connection;
}

namespace brackmoor::records {

inline constexpr std::string_view kMemoryDisableMissingText = "Project memory was not found or changed since it was read";
inline constexpr std::string_view kMemoryUsageIdsText = "Project memory usage requires project, chat, and message IDs";
inline constexpr std::string_view kMemoryUsageTooManyText = "Too many project memory usage references";
inline constexpr std::string_view kMemoryUsageInvalidText = "Project memory usage references must be unique valid IDs";
inline constexpr std::string_view kMemoryUsageInactiveText =
    "Project memory usage reference is not active in this project";

/// The most records one message may name as used, and the longest ids.
inline constexpr std::size_t kMemoryUsageMaxIds = 100;
inline constexpr std::size_t kMemoryUsageMaxIdBytes = 128;
inline constexpr std::size_t kMemoryUsageMaxScopeBytes = 256;

/// Disables the record at `expected_revision` for good and tombstones its
/// text and source quote; answers {"deleted": true, "id"}.
common::Result<boost::json::object> disable_memory_record(common::sqlite::Connection& connection,
                                                          std::string_view project_id, std::string_view record_id,
                                                          std::optional<std::int64_t> expected_revision);

/// {"learning": bool}: on unless the project turned it off.
common::Result<boost::json::object> read_memory_learning(common::sqlite::Connection& connection,
                                                         std::string_view project_id);
/// Stores the switch, then answers what `read_memory_learning` reads.
common::Result<boost::json::object> set_memory_learning(common::sqlite::Connection& connection,
                                                        std::string_view project_id, bool learning);

/// Records that the assistant message used the records `ids` (all active
/// records of the project, each once); answers the ids newly counted, in
/// ascending byte order.
common::Result<std::vector<std::string>> record_memory_usage(common::sqlite::Connection& connection,
                                                             std::string_view project_id, std::string_view chat_id,
                                                             std::string_view message_id,
                                                             const std::vector<std::string>& ids);

}  // namespace brackmoor::records
