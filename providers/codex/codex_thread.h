// A new ephemeral thread for one turn and the turn on it: the instructions,
// the sandbox of the chat's access level, the engine's tools as dynamic
// tools and the conversation as one text input with its images; and live
// steering of the running turn.
#pragma once

#include "common/async/oneshot.h"
#include "common/async/task.h"
#include "providers/codex/codex_connection.h"
#include "providers/codex/codex_profiles.h"
#include "providers/native/native_records.h"
#include "providers/native/provider_error.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

inline constexpr std::string_view kCodexNoThreadText = "Codex did not return a thread.";
/// Appended to every thread's base instructions (468 characters).
inline constexpr std::string_view kCodexToolPolicyText =
    "\n\nBrackmoor executes the supplied dynamic tools and enforces the current chat access policy on each call. "
    "Native shell and patch tools are disabled. Use the supplied file and command tools for authorized work. A "
    "native read-only sandbox does not disable host-executed tools: in Ask mode, Wrenhollow requests approval for "
    "writes. In Read-only mode, writes remain prohibited. Use the current access policy above rather than an older "
    "permission claim in the conversation.";

/// What one turn's thread and turn start are made of.
struct CodexThreadRequest {
  /// Sent as "cwd" and used, as given, for the sandbox settings.
  std::string project_folder;
  std::string model;
  /// The efforts the model accepts; an effort outside them is not sent.
  std::vector<std::string> model_efforts;
  std::optional<std::string> effort;
  /// The turn's system text.
  std::string instructions;
  std::vector<NativeMessage> messages;
  NativeAccess access = NativeAccess::Read;
  bool tools_offered = false;
  /// Empty when no tools are offered.
  std::vector<ToolDefinition> tools;
};

/// What the start leaves for the driver; kept when a later step fails.
struct CodexThreadSlots {
  /// From the "thread/start" reply's "/thread/id".
  std::optional<std::string> thread_id;
  /// The "thread/start" reply's "model" when it is a text.
  std::optional<std::string> resolved_model;
  /// Set just before "turn/start" is sent.
  bool inference_requested = false;
  /// The "turn/start" reply's "/turn/id" when it is a text; a turn id the
  /// "turn/started" notification gave first takes precedence (the driver's).
  std::optional<std::string> turn_id;
};

/// One entry per message: "User" for the role "user", "Assistant" for any
/// other, then ":\n" and the content.
std::vector<std::string> codex_transcript_text(const std::vector<NativeMessage>& messages);
/// {"type": "image", "url": image}.
boost::json::object codex_image_input(std::string_view image);
/// Appends one image item per image, messages and images in order.
void codex_image_inputs(const std::vector<NativeMessage>& messages, boost::json::array& items);
/// {"type": "function", "name", "description", "inputSchema"} per tool.
boost::json::array codex_dynamic_tools(const std::vector<ToolDefinition>& tools);

/// "thread/start": model, cwd, approvalPolicy "never", the sandbox's thread
/// members, ephemeral true, baseInstructions (the instructions, then
/// kCodexToolPolicyText), config (the sandbox's entries, project_root_markers
/// [], features.shell_tool, features.apply_patch_freeform and
/// features.multi_agent false), dynamicTools.
boost::json::object codex_thread_start_params(const CodexThreadRequest& request, const CodexSandboxSettings& sandbox);
/// "turn/start": threadId, model, cwd, input (the conversation text, then
/// the images), approvalPolicy "never", the sandbox's turn members, and
/// effort when it is one of the model's.
boost::json::object codex_turn_start_params(const CodexThreadRequest& request, std::string_view thread_id,
                                            const CodexSandboxSettings& sandbox);
/// "turn/steer": threadId, expectedTurnId, input [{"type": "text", "text"}].
boost::json::object codex_turn_steer_params(std::string_view thread_id, std::string_view expected_turn_id,
                                            std::string_view text);

/// The permission-profile probe, "thread/start" and "turn/start", in order,
/// filling `slots` as it goes. Both `request` and `slots` are the caller's
/// and must outlive the call (also when it is abandoned). Fails with the
/// probe's or a request's error, or kind 2 kCodexNoThreadText.
common::async::Task<std::expected<void, ProviderError>> start_codex_thread_turn(
    std::shared_ptr<CodexSession> session, const CodexThreadRequest& request, CodexThreadSlots& slots);

/// Sends one steering text into the running turn and answers `reply`:
/// success for any reply, else the request's error text. Meant to run
/// detached; an answer nobody waits for is dropped.
common::async::Task<void> steer_codex_turn(std::shared_ptr<CodexSession> session, std::string thread_id,
                                           std::string expected_turn_id, std::string text,
                                           common::async::OneShotSender<std::expected<void, std::string>> reply);

}  // namespace brackmoor::providers
