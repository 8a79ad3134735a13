// One chat turn on a Codex app server of its own: the session opened, the
// event pump started, the thread and turn started and waited for against
// the turn's token, "turn/interrupt" after a stop, the session closed, and
// the usage Codex reported (or an estimate of it) as the turn's record.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/codex/codex_options.h"
#include "providers/codex/codex_steering.h"
#include "providers/native/driver_outcome.h"
#include "providers/native/native_host.h"
#include "providers/native/native_records.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

inline constexpr std::string_view kCodexLastUsageNote =
    "Codex returned only its last inference usage; earlier internal calls may be unreported.";
/// How long a stopped turn waits for the answer to "turn/interrupt".
inline constexpr std::chrono::seconds kCodexInterruptWait{3};

/// What the runner hands one Codex turn.
struct CodexTurnRequest {
  CodexServerOptions options;
  /// projectFolder, providerId, providerName, purpose, toolsOffered and
  /// access are read.
  NativeRunContext config;
  std::string model_id;
  std::vector<std::string> model_efforts;
  std::optional<std::string> effort;
  std::string instructions;
  std::vector<NativeMessage> messages;
  /// Offered to Codex only when the config's tools_offered is set.
  std::vector<ToolDefinition> tools;
  /// The turn's token; only watched here.
  common::async::CancellationToken cancel;
  /// Live steering texts for the running turn.
  std::optional<SteeringReceiver> steering;
};

/// Runs the turn. The success carries the answer and the one usage record;
/// a failure carries its usage record once Codex reported usage or
/// "turn/start" was sent. Stopped turns fail with kind 8 "Stopped by you.".
common::async::Task<NativeDriverOutcome> run_codex_turn(CodexTurnRequest request, std::shared_ptr<NativeHost> host);

}  // namespace brackmoor::providers
