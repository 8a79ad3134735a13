// Codex's own sandbox for a turn: it may read everywhere and write in the
// project folder only at access full with the engine's tools offered. Two
// dialects of the app server: named permission profiles when it lists them,
// else the sandbox mode on the thread and the sandbox policy on each turn.
#pragma once

#include "common/async/task.h"
#include "providers/codex/codex_connection.h"
#include "providers/native/native_records.h"

#include <boost/json/object.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::providers {

inline constexpr std::string_view kCodexWriteProfile = "brackmoor-project-write";
inline constexpr std::string_view kCodexReadOnlyProfile = "brackmoor-project-readonly";

/// The members thread and turn start add to their requests, each object in
/// insertion order; an empty one adds nothing.
struct CodexSandboxSettings {
  /// Appended to the "thread/start" params after "approvalPolicy".
  boost::json::object thread_params;
  /// Opens the thread's "config" object, before its fixed members.
  boost::json::object config_entries;
  /// Appended to every "turn/start" params after "approvalPolicy".
  boost::json::object turn_params;
};

/// The settings for `access`; `project_folder` is used as a member name
/// exactly as given.
CodexSandboxSettings codex_sandbox_settings(NativeAccess access, bool tools_offered, std::string_view project_folder,
                                            bool profiles_supported);

/// The server does not know the requested method: code -32601; a message
/// holding "unknown method" or "method not found" (any case); code -32600
/// with "unknown variant" (the app server's own answer); or "unsupported"
/// before a later "permissionprofile".
bool is_unsupported_method_error(const CodexRpcError& error);

/// Asks "permissionProfile/list" for `project_folder`: true when the reply
/// has a "data" array, false when it has none or the method is unknown; any
/// other failure as classify_codex_rpc_error gives it.
common::async::Task<std::expected<bool, ProviderError>> probe_codex_permission_profiles(
    std::shared_ptr<CodexSession> session, std::string project_folder);

}  // namespace brackmoor::providers
