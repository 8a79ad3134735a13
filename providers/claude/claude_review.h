// The engine's consent to every tool call of Claude Code's own tools: the
// program's PreToolUse hook and its permission prompt both come here, and
// each tool call is decided once by the chat's access level, the turn's
// tool policy, the project's confinement, the user's answers and approvals.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/claude/claude_records.h"
#include "providers/native/native_host.h"
#include "providers/native/native_records.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace brackmoor::providers {

inline constexpr const char* kToolDisabledText =
    "This tool is disabled by Wrenhollow's session policy. Delegate through Wrenhollow's configured controls "
    "instead.";
inline constexpr const char* kToolOutsideProjectText =
    "Native file operations must stay inside this project's directory and cannot escape through symlinks.";
inline constexpr const char* kToolInputInvalidText = "Tool input is invalid or exceeds the host review limit.";
inline constexpr const char* kReadOnlyNativeToolText = "Read-only chats cannot use this native tool.";
inline constexpr const char* kReadOnlyAccessText = "This chat has read-only access.";
inline constexpr const char* kQuestionsSkippedText =
    "The user skipped these questions. Do not treat this as consent or invent their answers.";
inline constexpr const char* kToolDeclinedText = "The user declined this action. Do not retry or bypass it.";
inline constexpr const char* kToolInputChangedText =
    "Native tool input changed after host review. Submit a new tool call.";
inline constexpr const char* kCollectAnswersText = "Collect the user\u2019s actual answers through Wrenhollow.";
inline constexpr const char* kHostApprovedText = "Wrenhollow host policy approved this action.";

/// The callback id under which the turn registers its PreToolUse hook.
inline constexpr const char* kPreToolHookId = "brackmoor_pretool";
/// Prefix of the tools the turn's own project MCP bridge serves.
inline constexpr const char* kProjectBridgeToolPrefix = "mcp__brackmoor-project-work__";
/// Longest compact JSON text of a tool input that is reviewed, in UTF-16 units.
inline constexpr std::size_t kMaxReviewedInputUnits = 100'000;

/// The outcome of one review.
struct ToolDecision {
  /// Why the call is refused; absent on every allowed decision.
  std::optional<std::string> reason;
  /// The input the program runs the tool with; present exactly when allowed.
  std::optional<boost::json::value> updated_input;
  bool allowed = false;
};

/// A refusal with `reason`.
ToolDecision deny_tool(std::string reason);

/// One decision per tool-use id for the whole turn. The first review of an
/// id computes it while later reviews of that id wait and take a copy; a
/// review whose input differs from the first one's is refused at once.
class ToolReviewCache {
 public:
  /// Computes a decision; nothing means the request gets no answer.
  using Procedure = std::function<common::async::Task<std::optional<ToolDecision>>()>;

  /// The decision of `key` for the call whose canonical text is
  /// `canonical`: the one stored, or `procedure`'s, stored for every later
  /// review (no decision included). A procedure that is abandoned before it
  /// finishes stores nothing, and a waiting review runs its own. A review
  /// that waits ends with no decision once `scope` is cancelled.
  common::async::Task<std::optional<ToolDecision>> decide(std::string key, std::string canonical,
                                                          common::async::CancellationToken scope,
                                                          Procedure procedure);

  /// Reviews waiting for another review of their key right now (diagnostics).
  std::size_t waiting() const;

 private:
  struct Slot;
  class FillGuard;
  class WaitCount;

  mutable std::mutex mutex_;  // guards entries_, every slot's state and waiting_
  std::unordered_map<std::string, std::shared_ptr<Slot>> entries_;
  std::size_t waiting_ = 0;
};

/// What the permission handler of one turn shares between its requests.
struct PermissionContext {
  /// Project folder, chat, tools offered and access level are read.
  NativeRunContext runtime;
  std::shared_ptr<NativeHost> host;
  std::shared_ptr<SharedClaudeStream> stream;
  std::shared_ptr<ToolReviewCache> cache;
  /// Cancelled when the turn ends; every review's scope is its child.
  common::async::CancellationToken turn_token;
  /// The program was given the turn's project MCP bridge.
  bool mcp_bridge_attached = false;
};

/// The control session's handler for the program's "hook_callback" and
/// "can_use_tool" requests: the reply object, or nothing (the program then
/// gets the error reply) for a cancelled review, another hook, another
/// subtype. Each review's scope is a child of the turn's token that the
/// request's own token cancels too.
ClaudeControlHandler make_permission_handler(std::shared_ptr<const PermissionContext> context);

/// Reviews one tool call; nothing when the review's scope was cancelled
/// first, or while the user was asked to approve. Marks tool progress in the
/// turn's stream state.
common::async::Task<std::optional<ToolDecision>> review_native_tool(std::optional<std::string> tool_use_id,
                                                                    std::string name, boost::json::value input,
                                                                    const PermissionContext& context,
                                                                    common::async::CancellationToken scope);

/// The "can_use_tool" reply: {"behavior": "allow", "updatedInput"} or
/// {"behavior": "deny", "message"}, null standing for an absent member.
boost::json::object can_use_tool_reply(const ToolDecision& decision);

/// True when the compact JSON text could not be produced or is longer than
/// 100,000 UTF-16 units.
bool exceeds_review_limit(const std::optional<std::string>& compact_json);
/// The same for a value, without writing texts far past the limit.
bool exceeds_review_limit(const boost::json::value& input);

}  // namespace brackmoor::providers
