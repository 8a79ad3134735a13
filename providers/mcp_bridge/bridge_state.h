// What one project MCP bridge's connections share: the tools it offers, the
// review prompt, the turn's tool gate, the stop token, the bearer token and
// the closed flag. Shared by handle between the bridge's owner, its accept
// task, its connections and every request in progress.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/guarded.h"
#include "providers/native/native_host.h"
#include "providers/native/native_records.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::providers {

struct ProjectMcpBridgeState {
  ProjectMcpBridgeState(std::vector<ToolDefinition> tools, std::string review_prompt,
                        std::shared_ptr<NativeToolGate> gate, std::string token);
  ProjectMcpBridgeState(const ProjectMcpBridgeState&) = delete;
  ProjectMcpBridgeState& operator=(const ProjectMcpBridgeState&) = delete;
  /// Wipes the token, if the shutdown has not.
  ~ProjectMcpBridgeState();

  /// The tools offered, in order; never changed.
  const std::vector<ToolDefinition> tools;
  /// What "prompts/get" answers; never changed.
  const std::string review_prompt;
  /// Runs tool calls and says whether tools may run now.
  const std::shared_ptr<NativeToolGate> gate;
  /// Cancelled by the shutdown or the handle's drop; every request token is a child.
  const common::async::CancellationToken stop_token;
  /// Set by the shutdown or the drop; never cleared.
  std::atomic<bool> closed{false};

  /// "Bearer " followed by the token: what the "Authorization" header must
  /// hold. Shorter than 8 bytes once the token is cleared.
  std::string expected_authorization() const;
  /// Wipes the token and leaves it empty.
  void clear_token();

 private:
  // Read once per request, written once by the shutdown.
  mutable common::async::Guarded<std::string> token_;
};

/// The open test: false when the closed flag is set (the gate is then not
/// asked), else the gate's tool_allowed.
bool bridge_is_open(const ProjectMcpBridgeState& state);

}  // namespace brackmoor::providers
