// One Devin turn's request and the session state its steps share: the
// conversation's facts, the program's queues and what Devin reported.
#pragma once

#include "common/async/bounded_queue.h"
#include "common/async/cancellation_token.h"
#include "common/jsonrpc/peer.h"
#include "providers/devin/devin_deadlines.h"
#include "providers/native/cli_process.h"
#include "providers/native/native_host.h"
#include "providers/native/native_records.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

/// What one Devin turn is asked to do.
struct DevinTurnRequest {
  /// The program's working folder, the session's "cwd" and approvals' path.
  std::filesystem::path project_folder;
  std::optional<std::string> chat_id;
  /// Devin may act at all; when false every permission request is rejected.
  bool actions_allowed = false;
  NativeAccess access = NativeAccess::Read;
  /// The configured program; none searches the usual places.
  std::optional<std::string> devin_path;
  std::string model_id;
  std::optional<std::string> effort;
  /// The project MCP bridge's configuration file, while the bridge runs.
  std::optional<std::filesystem::path> mcp_config_path;
  std::string system_text;
  std::vector<NativeMessage> messages;
  std::shared_ptr<NativeHost> host;
  common::async::CancellationToken cancel;
  DevinDeadlines deadlines;
};

/// The Agent Client Protocol's lines: JSON-RPC 2.0, in which any "method"
/// member makes a message a call.
inline constexpr common::jsonrpc::Envelope kDevinEnvelope{.call_mark = common::jsonrpc::CallMark::MethodMember};
/// What the turn's request ids start with.
inline constexpr std::string_view kDevinRequestIdPrefix = "wrenhollow-";

/// The state of one turn, shared by its steps in one task without a lock.
struct DevinSession {
  explicit DevinSession(const DevinTurnRequest& request) : request(request) {}

  const DevinTurnRequest& request;
  /// The program's input queue once it runs; replies go nowhere before.
  std::optional<common::async::QueueSender<std::string>> input;
  /// The program's output queue once it runs.
  common::async::QueueReceiver<CliOutput>* output = nullptr;

  /// Empty until "session/new" answered.
  std::string session_id;
  /// Every message chunk, in arrival order.
  std::string answer_text;
  /// Every thought chunk, in arrival order.
  std::string thinking_text;
  /// The latest context occupancy: {"used", "size", "source"}.
  std::optional<boost::json::object> context_usage;
  /// The latest usable session cost in US dollars.
  std::optional<boost::json::object> session_cost;
  /// The turn's requests, one at a time, and their replies; the turn writes
  /// every line itself.
  common::jsonrpc::Peer peer{common::jsonrpc::PeerOptions{
      .envelope = kDevinEnvelope, .ids = common::jsonrpc::IdScheme::prefixed(std::string(kDevinRequestIdPrefix)),
      .max_pending = 1}};
  bool tool_call_seen = false;
  /// Set once "session/prompt" is queued, before Devin can answer it.
  bool prompt_sent = false;
  /// The prompt's content blocks, once built.
  boost::json::array prompt;
};

}  // namespace brackmoor::providers
