// The desktop host's project memory operations over the chat search store:
// each operation name picks its members out of the arguments with fixed
// defaults and calls one store operation, whose answer comes back unchanged
// and whose refusal becomes a Storage error with the store's text.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/records/chat.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>
#include <vector>

namespace brackmoor::records {
class ChatSearchStore;
}

namespace brackmoor::engine::record_stores_unit {

using common::CoreError;
using common::Result;
namespace bj = boost::json;

inline constexpr std::string_view kUnknownMemoryOperationText = "Unknown project memory operation";

/// Runs the named operation ("list", "save", "used", "learn", "search",
/// "delete", "settings", "operation") for the project. Blocks on the store;
/// the caller has checked the app lock.
Result<bj::value> run_project_memory_operation(records::ChatSearchStore& store, std::string_view operation,
                                               std::string_view project_id, std::string_view chat_id,
                                               const std::vector<core::Chat>& chats, const bj::object& args);

}  // namespace brackmoor::engine::record_stores_unit
