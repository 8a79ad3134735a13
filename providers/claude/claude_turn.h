// One chat turn through the installed Claude Code program: find it, set its
// compaction, start it with a private settings file and the round's MCP
// bridge, run the control session to the final result, then stop it, remove
// its private files and report the usage of the request.
#pragma once

#include "common/async/task.h"
#include "providers/claude/claude_records.h"
#include "providers/native/provider_error.h"
#include "providers/native/usage_record.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

inline constexpr const char* kClaudeChooseModelText = "Choose a project and a discovered Claude Code model.";
inline constexpr const char* kClaudeInvalidSessionText = "Invalid saved Claude Code session.";
inline constexpr const char* kClaudeSettingsWriteText = "Could not write the private Claude Code settings file.";
inline constexpr const char* kClaudeTimeLimitText = "Claude Code request reached its configured time limit.";
inline constexpr const char* kClaudeDisallowedTools = "Agent,Task,TaskOutput,TaskStop,EnterWorktree,ExitWorktree";
inline constexpr const char* kClaudeReadOnlyTools = "Read,Glob,Grep,AskUserQuestion";

/// A turn that ended with the program's answer.
struct ClaudeTurnOutcome {
  /// {"role": "assistant", "content": answer}.
  boost::json::object message;
  /// The final result's "usage", when it had one.
  std::optional<boost::json::value> cli_usage;
  /// Always present once the program answered.
  std::optional<NativeUsageRecord> usage_record;
  /// {"subtype", "num_turns"} of the final result, null when missing.
  boost::json::object details;
  std::optional<std::string> reported_model;
  /// The effort that was passed, when the model lists it.
  std::optional<std::string> effort;
  /// The program's session to resume later; none for an ephemeral turn.
  std::optional<std::string> session_id;
  std::string request_id;
  boost::json::object result;
  boost::json::object context_report;
  std::string answer;
  std::string thinking;
};

using ClaudeTurnResult = std::expected<ClaudeTurnOutcome, ProviderError>;

/// Runs one turn; every file and process it makes is gone when it returns
/// or is dropped.
common::async::Task<ClaudeTurnResult> run_claude_turn(ClaudeTurnRequest request);

/// The limit of the program run: none for a chat without one, 900 s for
/// other purposes without one, none for zero, else clamped to 1..1,800 s.
std::optional<std::chrono::nanoseconds> effective_claude_time_limit(std::optional<std::chrono::nanoseconds> requested,
                                                                    std::string_view purpose);

/// The "--model" value: the resolved model when it is a valid name, else
/// the model id, with "[1m]" added when the listed id carries it.
std::string claude_model_argument(const NativeModelOptions& options);

/// What the command line depends on beyond the request.
struct ClaudeArgumentFacts {
  /// The compaction policy's own arguments.
  std::vector<std::string> policy_args;
  /// The id a NewSession turn generated.
  std::string generated_session_id;
  /// The bridge file that passed its check; none without a bridge.
  std::optional<std::string> mcp_config;
  std::string settings_path;
};

/// The whole command line after the program path, in its fixed order.
std::vector<std::string> claude_turn_arguments(const ClaudeTurnRequest& request, const ClaudeArgumentFacts& facts);

}  // namespace brackmoor::providers
