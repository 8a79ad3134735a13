// The host's store of tool results kept aside from a chat.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// Kept tool results as the core reaches them.
class ToolResultHost {
 public:
  /// The role's name, as the host's lock check says it.
  static constexpr std::string_view kRoleName = "tool_results";

  virtual ~ToolResultHost() = default;
  /// Keeps a tool's result for the chat; what the chat holds in its place.
  virtual Task<Result<bj::value>> store_tool_result(std::string chat_id, std::string tool_name,
                                                    bj::value result) = 0;
  /// Reads back part of a kept result, as the arguments ask.
  virtual Task<Result<bj::value>> read_tool_result(std::string result_id, std::string chat_id,
                                                   bj::object args) = 0;
  /// Removes every kept result of the chats: they were deleted, and what
  /// they read goes with them.
  virtual Task<Status> remove_chat_tool_results(std::vector<std::string> chat_ids) = 0;
};

}  // namespace brackmoor::core
