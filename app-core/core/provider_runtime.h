// The model providers as the core reaches them: model details, the model
// directory, a model's capacity and one model round.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"
#include "app-core/core/turn_event_sink.h"
#include "app-core/records/model_info.h"
#include "app-core/records/provider.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::core {

/// One model request, moved into `run_turn`.
struct ModelTurnRequest {
  ModelInfo model;
  /// "chat", "compaction" or "image-description"; usage records carry it.
  std::string purpose;
  std::string chat_id;
  std::string project_id;
  std::string project_name;
  /// The turn's working folder.
  std::string project_path;
  /// "read", "ask", "workspace" or "full" ("read" for compaction).
  std::string access;
  Provider provider;
  /// The reasoning effort; empty for none.
  std::string effort;
  std::string system_text;
  bj::array messages;
  /// Offered tool definitions; empty in a round without tools.
  bj::array tools;
  /// The assistant message the round answers into; none outside chat rounds.
  std::optional<std::string> message_id;
  /// The provider session the previous round returned.
  std::optional<std::string> session_ref;
  /// Carried from round to round: what the previous round's outcome carried
  /// ("structured" once a local tool decision answered).
  std::optional<std::string> tool_protocol;
  std::uint64_t output_token_limit = 0;
};

/// One tool call a model asked for in an HTTP round.
struct ModelToolCall {
  std::string id;
  std::string name;
  /// The arguments' JSON text as the model produced it.
  std::string arguments;
};

/// What one model round ends with.
struct ModelTurnOutcome {
  /// The final answer text.
  std::string text;
  /// The provider program's session, for the next round.
  std::optional<std::string> session_ref;
  /// The tool protocol marker to carry into the next round.
  std::optional<std::string> tool_protocol;
  /// Tool calls the round loop runs itself (HTTP rounds).
  std::vector<ModelToolCall> tool_calls;
  /// The assistant message that records an HTTP round; empty otherwise.
  bj::object message;
};

/// A model's limits as the turn budgets them.
struct ModelCapacity {
  bool input_limit_known = false;
  double input_limit = 0;
  double context_window = 16000;
  std::uint64_t output_limit = 4096;
  std::uint64_t local_reserve = 0;
};

class ProviderRuntime {
 public:
  virtual ~ProviderRuntime() = default;
  /// The catalogue's description of the model's capacity and pricing.
  virtual bj::object model_details(const Provider& provider, const ModelInfo& model) = 0;
  /// A copy of the current model directory.
  virtual bj::value model_directory() = 0;
  /// The model's capacity, with a capacity the provider reported applied;
  /// never fails.
  virtual Task<ModelCapacity> model_capacity(Provider provider, ModelInfo model,
                                             std::optional<bj::value> reported) = 0;
  /// Runs one model round, reporting through the sink.
  virtual Task<Result<ModelTurnOutcome>> run_turn(ModelTurnRequest request, std::shared_ptr<TurnEventSink> sink,
                                                  CancelHandle cancel) = 0;
};

}  // namespace brackmoor::core
