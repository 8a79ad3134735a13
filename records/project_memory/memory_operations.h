// The project memory operations the desktop's memory action reaches: each
// takes the chat index lock for its whole run and answers the JSON the
// memory panel shows, or one error text.
#pragma once

#include "common/errors/core_error.h"
#include "records/chat_search/chat_memory_search.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::records {

class ChatSearchStore;

/// One page of 500 records from `offset`, with current chat titles, the
/// page's outcomes, the ids `chat_id`'s latest reply used, the retrieval
/// status and the learning switch.
common::Result<boost::json::object> list_project_memory(ChatSearchStore& store, std::string_view project_id,
                                                        std::string_view chat_id, const std::vector<MemoryChat>& chats,
                                                        std::uint64_t offset);
/// Creates or edits a record from `args`.
common::Result<boost::json::object> save_project_memory(ChatSearchStore& store, std::string_view project_id,
                                                        const boost::json::object& args);
/// Disables a record at its expected revision.
common::Result<boost::json::object> delete_project_memory(ChatSearchStore& store, std::string_view project_id,
                                                          std::string_view id,
                                                          std::optional<std::int64_t> expected_revision);
/// Sets the learning switch, or only reads it without a value.
common::Result<boost::json::object> set_project_memory_learning(ChatSearchStore& store, std::string_view project_id,
                                                                std::optional<bool> learning);
/// {"usedIds": the ids newly counted for the message}.
common::Result<boost::json::object> record_project_memory_usage(ChatSearchStore& store, std::string_view project_id,
                                                                std::string_view chat_id, std::string_view message_id,
                                                                const std::vector<std::string>& ids);
/// Learning from an exact quote, under the lock.
common::Result<boost::json::object> learn_project_memory_quote(ChatSearchStore& store, std::string_view project_id,
                                                               const boost::json::object& request);
/// Learning an observed operation, under the lock.
common::Result<boost::json::object> learn_project_memory_operation(ChatSearchStore& store, std::string_view project_id,
                                                                   const boost::json::object& request);

}  // namespace brackmoor::records
