// The model round of a chat whose provider runs the Devin program: the turn
// itself, then the round's usage, which Devin never reports and is
// therefore estimated from the prompt and what came back.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/devin/devin_deadlines.h"
#include "providers/native/driver_outcome.h"
#include "providers/native/native_host.h"
#include "providers/native/native_records.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers {

/// What the native runner hands a Devin round.
struct DevinRoundInput {
  NativeRunContext context;
  std::string instructions;
  std::vector<NativeMessage> messages;
  /// The provider's configured program; none when the setting is empty.
  std::optional<std::string> command;
  /// The reasoning effort; none when empty.
  std::optional<std::string> effort;
  /// The project MCP bridge's configuration file, while the bridge runs.
  std::optional<std::filesystem::path> mcp_config_path;
  common::async::CancellationToken cancel;
  DevinDeadlines deadlines;
};

/// Runs one round. Its usage entry ("devin-acp", estimated) is attached once
/// the prompt was sent: to the success, or to the failure in place of its own.
common::async::Task<NativeDriverOutcome> run_devin_round(DevinRoundInput input, std::shared_ptr<NativeHost> host);

}  // namespace brackmoor::providers
