// The tool calls that the program in a manual terminal session makes through
// its bridge: the work board's tools and the project history, run through
// the core's tool registry and recorded in the session's chat as an
// assistant message, "Native session verification".
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/core/tool_provider.h"
#include "common/async/guarded.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::core {

class AppCore;

inline constexpr const char* kNotNativeSessionToolText = "This tool is not available in native sessions.";
inline constexpr const char* kNativeToolNotOfferedText =
    "This tool is not available in the current project and access mode.";
/// The recording message's content while the tool runs; afterwards
/// "{title} · {status}".
inline constexpr const char* kNativeVerificationTitle = "Native session verification";
/// The most "tool-result" and "file-change" events one call keeps for its record.
inline constexpr std::size_t kNativeToolEventLimit = 500;
/// The characters (Unicode scalar values) the running activity keeps of the
/// arguments, and the final activity of the result.
inline constexpr std::size_t kNativeArgumentDetailCharacters = 4000;
inline constexpr std::size_t kNativeResultDetailCharacters = 8000;

/// The event sink a session's tool call hands its tool: work board updates
/// go to the window at once; the tool results and file changes are kept,
/// at most kNativeToolEventLimit, for the call's record; anything else is
/// dropped. It holds the core weakly, so a tool that keeps it keeps no core.
class NativeToolEventCollector final : public ToolEventEmitter {
 public:
  explicit NativeToolEventCollector(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}

  /// May be called from any task or thread while the call runs.
  void emit_event(bj::value event) override;
  /// The kept events in the order they came; the collector keeps none after.
  std::vector<bj::value> take_events();

 private:
  std::weak_ptr<AppCore> core_;
  common::async::Guarded<std::vector<bj::value>> events_;
};

/// Runs one tool call of a terminal session for the session's chat: checks
/// that sessions may use the tool, that it is offered in the chat's project
/// and access and that the arguments meet its schema; runs it through the
/// core's tool registry under a child of `session_scope` (which engine
/// shutdown also cancels); records it in the chat, except for the board's
/// three reading tools, and saves. Yields the tool's value, or its error; a
/// lock or a cancellation while the tool ran ends the call with Locked or
/// Cancelled although the tool's effects and its record stand.
Task<Result<bj::value>> handle_native_session_tool(std::shared_ptr<AppCore> core, std::string chat_id,
                                                   std::string tool_name, bj::value arguments,
                                                   CancelHandle session_scope);

}  // namespace brackmoor::core
