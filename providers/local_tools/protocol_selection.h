// Which providers and tool lists take the local tool-decision protocol.
#pragma once

#include "providers/api/provider_turn.h"

#include <boost/json/fwd.hpp>

namespace brackmoor::providers {

/// True for local model servers that may lack native tool calls: protocol
/// "ollama" outside cloud mode, or a local "chat" server of kind
/// "zeredazad", "lmstudio", "llamacpp" or "vllm" (exact texts).
bool uses_local_tool_protocol(const Provider& provider);

/// True when an offered definition's "name" is exactly "list_files".
bool offers_list_files(const boost::json::array& tools);

}  // namespace brackmoor::providers
