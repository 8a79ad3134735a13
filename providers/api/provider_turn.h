// One model round as the model client receives it and what it gives back.
#pragma once

#include "providers/api/tool_call.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers {

/// A configured provider as one round sees it (a copy of the workspace's record).
struct Provider {
  std::string id;
  std::string name;      ///< display name; the label of the client's messages
  std::string kind;      ///< such as "ollama", "openrouter", "lmstudio"
  std::string protocol;  ///< "responses", "chat", "anthropic", "ollama" or a provider program's
  std::string mode;      ///< "local" or "cloud"
  std::string url;       ///< the API base
  /// The members the record keeps beyond these ("runtimeContextMode", "runtimeContext", ...).
  boost::json::object extra;
};

/// The model of a round.
struct ModelInfo {
  std::string id;                    ///< the id sent to the provider
  std::vector<std::string> efforts;  ///< the reasoning efforts it accepts
  /// The model's whole JSON form (its declared members and the extra ones):
  /// the starting point of its details.
  boost::json::object record;
};

/// One model request of a round, moved into the runner.
struct ProviderTurnRequest {
  ModelInfo model;
  std::string purpose;          ///< "chat", "compaction" or "image-description"; usage records carry it
  std::string chat_id;
  std::string project_id;
  std::string project_name;
  std::string project_folder;
  std::string access;           ///< "read", "ask", "workspace" or "full"
  Provider provider;
  std::string effort;           ///< the reasoning effort; empty for none
  std::string instructions;     ///< the system prompt
  boost::json::array messages;  ///< the transcript, chat-completions form
  boost::json::array tools;     ///< offered tool definitions {"name", "description", "parameters"}
  std::optional<std::string> message_id;     ///< the assistant message the round answers into
  /// Carried from round to round: "structured" once the local tool-decision
  /// protocol answered a round.
  std::optional<std::string> tool_protocol;
  std::uint64_t output_limit = 0;  ///< most output tokens; 0 for none
};

/// The result of one model round.
struct ProviderTurnResult {
  std::string text;
  std::vector<ToolCall> tool_calls;
  /// Absent for native results; "structured" for a local tool decision.
  std::optional<std::string> protocol;
  /// The assistant message that records the round.
  boost::json::object message;
};

}  // namespace brackmoor::providers
