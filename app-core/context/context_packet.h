// The context packet of one model round: the system text and conversation
// the model receives within its context window, and a report of how the
// window was spent. Pure over its input: no lock, no wait, the saved chat
// untouched.
#pragma once

#include "app-core/context/chat_handoff.h"
#include "common/errors/core_error.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

inline constexpr std::string_view kContextTooSmallText =
    "This model context is too small for the core instructions and tools. Select a larger context.";
inline constexpr std::string_view kContextPacketOverCapacityText = "Context packet exceeds its capacity.";
/// What a clipped layer ends with.
inline constexpr std::string_view kLayerClipMarker = "\n[Layer clipped; original remains saved.]";

/// What one round's packet is built from, filled by the round loop.
struct ContextPacketInput {
  /// The model's input-token limit, when known; 0 or below is ignored.
  std::optional<double> input_limit;
  /// The prepared turn's system prompt without layers.
  std::string base_system_prompt;
  /// The turn's historical evidence: the project work note, two line breaks
  /// and the evidence text.
  std::string history_text;
  /// The round's working conversation, oldest first: objects with "role" and
  /// "content"; other members are carried along.
  bj::array messages;
  std::string bio_text;
  std::string global_specifics_text;
  std::string project_specifics_text;
  std::string enabled_skills_text;
  /// The tool definitions offered in this round, only measured: they stay
  /// where the caller keeps them, which outlives the assembly.
  std::span<const bj::value> tool_definitions;
  /// The stored "contextLayers"; the defaults stand in when it is not valid.
  bj::value layer_settings;
  /// The chat's recent handoff sets, oldest first.
  std::vector<HandoffSet> handoff_sets;
  /// Tokens; zero, negative or not a number when unknown (16,000 is used).
  double context_window = 0;
  /// The model's output limit in tokens (the round loop passes at most 16384).
  std::uint64_t output_limit = 0;
  /// Tokens held back for the provider's request protocol.
  std::uint64_t protocol_reserve = 0;
};

/// What the model receives in one round.
struct ContextPacket {
  std::string system_text;
  /// The kept conversation, oldest first.
  bj::array messages;
  /// "capacity", "outputReserve", "safety", "fixed", "protocolReserve",
  /// "available", "layers", "estimated", "total", "omittedMessages".
  bj::object report;
  /// Tokens held back for the model's answer.
  std::uint64_t output_reserve = 0;
};

/// A layer text cut to its budget.
struct ClippedLayer {
  std::string text;
  /// The tokens of the kept text.
  std::uint64_t used = 0;
  /// Whether anything was cut.
  bool clipped = false;
};

/// Builds the packet from `input` (pass a copy, or move one no longer
/// needed). Fails with Invalid kContextTooSmallText, kCurrentTurnTooLargeText
/// or kContextPacketOverCapacityText.
common::Result<ContextPacket> assemble_context_packet(ContextPacketInput input);

/// The whole text when it fits `budget_tokens`; else, from a budget of 30,
/// the longest start that fits with kLayerClipMarker behind it; else
/// nothing. Cuts fall on character boundaries.
ClippedLayer clip_layer_to_budget(std::string_view text, std::uint64_t budget_tokens);

}  // namespace brackmoor::core
