// The built-in tools that find the chat's saved evidence again after
// compaction: saved file changes, saved tool results read in pages, and the
// chat's attached text files.
#pragma once

#include "app-core/turn/turn_state.h"

#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::core {

/// Runs one of the four tools for the turn's chat: "list_file_changes",
/// "list_tool_results", "read_tool_result" or "read_attachment".
Task<Result<bj::value>> run_saved_result_tool(std::shared_ptr<TurnState> turn, std::string name, bj::object args,
                                              CancelHandle cancel);

}  // namespace brackmoor::core
