/*
 * Keeps what a bridge's requests share, with the token behind a lock so that it can be read and
 * wiped from different threads.
 */
#include "providers/mcp_bridge/bridge_state.h"

#include "common/crypto/crypto.h"

#include <utility>

namespace brackmoor::providers {

ProjectMcpBridgeState::ProjectMcpBridgeState(std::vector<ToolDefinition> tools, std::string review_prompt,
                                             std::shared_ptr<NativeToolGate> gate, std::string token)
    : tools(std::move(tools)), review_prompt(std::move(review_prompt)), gate(std::move(gate)), token_(std::move(token)) {}

// Locks even if poisoned, so the token is wiped although an earlier holder failed.
ProjectMcpBridgeState::~ProjectMcpBridgeState() { common::crypto::wipe_string(*token_.lock_even_if_poisoned()); }

std::string ProjectMcpBridgeState::expected_authorization() const {
  std::string expected = "Bearer ";
  expected += *token_.lock();
  return expected;
}

void ProjectMcpBridgeState::clear_token() { common::crypto::wipe_string(*token_.lock()); }

bool bridge_is_open(const ProjectMcpBridgeState& state) {
  // `closed` comes first, so a closed bridge no longer asks its gate.
  if (state.closed.load(std::memory_order_acquire)) return false;
  return state.gate->tool_allowed();
}

}  // namespace brackmoor::providers
