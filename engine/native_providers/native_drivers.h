// The provider programs' drivers as the native turn runner calls them: what
// each round hands a driver, and the drivers themselves behind interfaces so
// a program's own issue plugs its driver in and tests drive the roads with
// doubles.
#pragma once

#include "app-core/records/settings_groups.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "engine/native_providers/native_host_adapter.h"
#include "providers/claude/claude_records.h"
#include "providers/native/driver_outcome.h"
#include "providers/native/native_host.h"
#include "providers/native/native_records.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers {
struct DevinRoundInput;
}  // namespace brackmoor::providers

namespace brackmoor::engine::native_providers_unit {

/// One Claude Code attempt, built afresh from the round's setup each time.
struct ClaudeTurnInput {
  /// The chosen model as the catalogue lists it.
  providers::NativeModelOptions model;
  std::optional<core::ExecutionSettings> execution_settings;
  /// The workspace's compaction share and switch, when the core answered.
  std::optional<core::ContextSettings> context_settings;
  providers::NativeRunContext context;
  std::string instructions;
  std::vector<providers::NativeMessage> messages;
  /// The provider's command; none when empty.
  std::optional<std::string> program;
  std::optional<std::string> effort;
  /// The round's bridge file, when a bridge runs.
  std::optional<std::filesystem::path> mcp_config_path;
  /// Two further settings that only other callers fill.
  std::optional<std::string> extra_text;
  std::optional<std::chrono::milliseconds> extra_duration;
  common::async::CancellationToken cancel;
  /// Where the program's output is read and parsed.
  common::async::BlockingPool* read_pool = nullptr;
};

/// One Codex round.
struct CodexTurnInput {
  /// The provider's command; none when empty.
  std::optional<std::string> executable;
  /// The provider's "codexHome" text, when it is one.
  std::optional<std::string> codex_home;
  providers::NativeRunContext context;
  std::string model_id;
  std::vector<std::string> efforts;
  std::optional<std::string> effort;
  std::string instructions;
  std::vector<providers::NativeMessage> messages;
  std::vector<providers::ToolDefinition> tools;
  common::async::CancellationToken cancel;
  /// Live steering texts for the running turn.
  SteeringReceiver steering;
};

class ClaudeDriver {
 public:
  virtual ~ClaudeDriver() = default;
  /// Runs the Claude Code program once.
  virtual common::async::Task<providers::NativeDriverOutcome> run(ClaudeTurnInput input,
                                                                  std::shared_ptr<providers::NativeHost> host) = 0;
};

class CodexDriver {
 public:
  virtual ~CodexDriver() = default;
  /// Runs one Codex round on an app server of its own.
  virtual common::async::Task<providers::NativeDriverOutcome> run(CodexTurnInput input,
                                                                  std::shared_ptr<providers::NativeHost> host) = 0;
};

class DevinDriver {
 public:
  virtual ~DevinDriver() = default;
  /// Finds and runs the Devin program for one round, stopping it afterwards.
  virtual common::async::Task<providers::NativeDriverOutcome> run(providers::DevinRoundInput input,
                                                                  std::shared_ptr<providers::NativeHost> host) = 0;
};

/// The three drivers the runner takes its roads through.
struct NativeDrivers {
  std::shared_ptr<ClaudeDriver> claude;
  std::shared_ptr<CodexDriver> codex;
  std::shared_ptr<DevinDriver> devin;
};

/// Claude Code, Codex and Devin through their programs.
NativeDrivers default_native_drivers();

}  // namespace brackmoor::engine::native_providers_unit
