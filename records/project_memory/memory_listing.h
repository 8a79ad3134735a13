// One page of a project's memories as the memory panel lists them: every
// record not disabled for good, newest change first, except those whose
// source chat, message or quote no longer holds.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/array.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::common::sqlite {
class Connection;
}

namespace brackmoor::records {

/// The most records one page holds.
inline constexpr std::size_t kMemoryPageMax = 500;

/// A page of records (each with "metadata" last) and how many are visible.
struct MemoryPage {
  boost::json::array records;
  std::uint64_t total = 0;
};

/// Lists the project's visible records from `offset`, at most `limit` (0
/// reads as 1, more than 500 as 500). `chat_ids` are the project's chats; a
/// record taken from another chat is hidden.
common::Result<MemoryPage> list_memory_records(common::sqlite::Connection& connection, std::string_view project_id,
                                               const std::vector<std::string>& chat_ids, std::uint64_t offset,
                                               std::uint64_t limit);

/// A stored metadata text as JSON: an empty object when it does not parse.
boost::json::value parse_memory_metadata(std::string_view text);
/// The record's stored metadata as JSON (an empty object for none or for a
/// text that does not parse).
common::Result<boost::json::value> read_memory_metadata(common::sqlite::Connection& connection,
                                                        std::string_view record_id);

}  // namespace brackmoor::records
