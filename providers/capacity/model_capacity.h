// How much a chat's model can take and give in one round, for every
// provider: the context window the prompt is budgeted against, the output
// limit, the catalogue's input limit and the room the local tool-decision
// protocol needs.
#pragma once

#include "providers/api/provider_turn.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>

namespace brackmoor::providers {

/// The capacity of a chat's model.
struct ModelCapacity {
  /// The catalogue's input limit; absent unless a number above 0.
  std::optional<double> catalog_input;
  /// The context window; 16000 when the details give none above 0.
  double context_window = 16000;
  /// The catalogue's output limit capped at 16384; 4096 when it gives no
  /// whole positive number.
  std::uint64_t max_output_tokens = 4096;
  /// Tokens kept free for the local tool-decision protocol's instructions:
  /// 1536 for providers on it, else 0.
  std::uint64_t protocol_reserve_tokens = 0;
  friend bool operator==(const ModelCapacity&, const ModelCapacity&) = default;
};

/// `details` (the model's details as the model catalogue resolves them for
/// the provider and model) with a context window that the running provider
/// reported applied, when the report qualifies: a positive finite
/// "contextWindow", not an ollama provider, and for "claude-native" not
/// Claude Code's own context estimate unless it reports the model's window.
boost::json::object model_capacity_details(boost::json::object details, const Provider& provider,
                                           const boost::json::object* runtime_report);

/// The capacity from the resolved `details` and the provider's last
/// capacity report for the chat (null when there is none). Never fails:
/// missing or unusable members fall back to the defaults.
ModelCapacity compute_model_capacity(boost::json::object details, const Provider& provider,
                                     const boost::json::object* runtime_report);

}  // namespace brackmoor::providers
