/*
 * Divides a model's context window among system text, tools and conversation and builds the
 * request's parts with a report of the shares. Output reserve, safety margin and fixed costs come
 * off first. Standing layers, history and handoff are then appended to the system text in that
 * order, each within a budget taken from what is left. The conversation is chosen last, against
 * the measured size of the finished system text. A window too small, a failed selection or a total
 * over the window gives an error instead of a packet.
 */
#include "app-core/context/context_packet.h"

#include "app-core/context/conversation_selection.h"
#include "app-core/context/handoff_layer.h"
#include "app-core/context/token_estimate.h"
#include "app-core/store/settings_registry.h"
#include "common/text/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace brackmoor::core {
namespace {

// Used when the given context window isn't positive.
constexpr std::int64_t kDefaultContextWindow = 16'000;
constexpr std::int64_t kMinOutputReserve = 512;
constexpr std::int64_t kMinSafetyMargin = 256;
// Held back in every count for the request's own framing.
constexpr std::int64_t kFramingTokens = 256;
constexpr std::int64_t kMinAvailableTokens = 512;
constexpr std::int64_t kHandoffBudgetCap = 12'000;
// A text over its budget is dropped whole when the budget is below this, not cut to a scrap.
constexpr std::uint64_t kMinLayerClipBudget = 30;
constexpr double kLayerShareOfAvailable = 0.25;
// Token counts from outside are held below this, so that sums of a few of
// them cannot overflow.
constexpr std::int64_t kTokenCeiling = std::numeric_limits<std::int64_t>::max() / 8;

constexpr std::string_view kHistoryHeading = "Historical evidence";

std::int64_t clamp_tokens(std::uint64_t tokens) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(tokens, kTokenCeiling));
}

// A positive count of tokens rounded down, saturating at the largest signed
// 64-bit value.
std::int64_t whole_tokens(double tokens) {
  // Checked before the cast, since converting a double beyond the signed 64-bit range is
  // undefined. The bound lies just under 2^63.
  if (tokens >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::floor(tokens));
}

// value × percent / 100 rounded down, for a non-negative value, without overflow.
std::int64_t percent_of(std::int64_t value, std::int64_t percent) {
  // Dividing first avoids the overflow, and the second term restores what that loses: 15 percent
  // of 16,050 is 160 × 15 + 50 × 15 / 100 = 2,400 + 7 = 2,407.
  return value / 100 * percent + value % 100 * percent / 100;
}

void append_section(std::string& system_text, std::string_view heading, std::string_view text) {
  // An empty layer leaves no heading behind.
  if (text.empty()) return;
  system_text += "\n\n## ";
  system_text += heading;
  system_text += '\n';
  system_text += text;
}

// The text is a reference into the packet's input, which must stay alive and unmoved while the
// layers are handled.
struct StandingLayer {
  std::string_view key;
  std::string_view heading;
  std::uint64_t cap;
  const std::string& text;
};

common::CoreError packet_error(std::string_view text) { return common::CoreError::invalid(std::string(text)); }

}  // namespace

ClippedLayer clip_layer_to_budget(std::string_view text, std::uint64_t budget_tokens) {
  const std::uint64_t tokens = estimate_text_tokens(text);
  if (tokens <= budget_tokens) return ClippedLayer{std::string(text), tokens, false};
  if (budget_tokens < kMinLayerClipBudget) return ClippedLayer{{}, 0, !text.empty()};
  // The longest start whose bytes with the marker's stay within the budget;
  // the budget is below the text's tokens, so this cannot overflow.
  const std::size_t room = static_cast<std::size_t>(budget_tokens) * 3 - kLayerClipMarker.size();
  std::string kept(common::text::truncate_bytes(text, room));
  kept += kLayerClipMarker;
  const std::uint64_t used = estimate_text_tokens(kept);
  return ClippedLayer{std::move(kept), used, true};
}

common::Result<ContextPacket> assemble_context_packet(ContextPacketInput input) {
  // Settings that don't validate are replaced as a whole by the defaults.
  const ContextLayers settings = validate_context_layers(input.layer_settings).value_or(ContextLayers{});

  // With the default window of 16,000 and a large output limit, the output reserve is 2,400 and
  // the safety margin 480, which leaves 13,120 usable. A lower output limit wins, even below 512.
  const std::int64_t window = input.context_window > 0 ? whole_tokens(input.context_window) : kDefaultContextWindow;
  const std::int64_t output_reserve =
      std::min(std::max(kMinOutputReserve, percent_of(window, 15)), clamp_tokens(input.output_limit));
  const std::int64_t safety = std::max(kMinSafetyMargin, percent_of(window, 3));
  const auto tool_tokens = clamp_tokens(tokens_of_bytes(written_bytes(input.tool_definitions)));
  const auto protocol_reserve = clamp_tokens(input.protocol_reserve);
  // Measured before the base prompt is moved into system_text below.
  const std::int64_t fixed =
      protocol_reserve + clamp_tokens(estimate_text_tokens(input.base_system_prompt)) + tool_tokens + kFramingTokens;
  std::int64_t usable = window - output_reserve - safety;
  // An input limit can only lower the usable space; zero or a negative one is ignored.
  if (input.input_limit && *input.input_limit > 0) usable = std::min(usable, whole_tokens(*input.input_limit));
  const std::int64_t available = usable - fixed;
  if (available < kMinAvailableTokens) return std::unexpected(packet_error(kContextTooSmallText));

  // The standing layers share at most a quarter of what is left, each
  // within its own cap.
  std::string system_text = std::move(input.base_system_prompt);
  bj::object layers;
  const std::array<StandingLayer, 4> standing = {{
      {"bio", "Assistant bio", settings.bio, input.bio_text},
      {"global", "Global specifics", settings.global, input.global_specifics_text},
      {"project", "Project specifics", settings.project, input.project_specifics_text},
      {"skills", "Enabled skills", settings.skills, input.enabled_skills_text},
  }};
  std::array<std::uint64_t, 4> wishes{};
  double wished = 0;
  for (std::size_t i = 0; i < standing.size(); ++i) {
    // A layer asks for its own size or its cap, whichever is less, so short layers don't shrink
    // the others.
    wishes[i] = std::min(estimate_text_tokens(standing[i].text), standing[i].cap);
    wished += static_cast<double>(wishes[i]);
  }
  const double share = static_cast<double>(available) * kLayerShareOfAvailable;
  // With 11,000 available the share is 2,750. Wishes of 5,500 in total are halved, so a layer that
  // asked for 2,000 gets 1,000; wishes within the share are granted in full.
  const double scale = wished > share ? share / wished : 1.0;
  std::int64_t layers_used = 0;
  for (std::size_t i = 0; i < standing.size(); ++i) {
    const double scaled = std::floor(static_cast<double>(wishes[i]) * scale);
    const auto budget = scaled > 0 ? static_cast<std::uint64_t>(scaled) : std::uint64_t{0};
    const ClippedLayer layer = clip_layer_to_budget(standing[i].text, budget);
    layers[standing[i].key] =
        bj::object{{"cap", standing[i].cap}, {"budget", budget}, {"used", layer.used}, {"clipped", layer.clipped}};
    layers_used += clamp_tokens(layer.used);
    append_section(system_text, standing[i].heading, layer.text);
  }
  const std::int64_t rest = std::max<std::int64_t>(0, available - layers_used);

  // History and tools take their percentages of the same rest, so neither budget depends on how
  // much the other used.
  const auto history_budget = static_cast<std::uint64_t>(percent_of(rest, clamp_tokens(settings.history)));
  const ClippedLayer history = clip_layer_to_budget(input.history_text, history_budget);
  layers["history"] = bj::object{{"budget", history_budget}, {"used", history.used}, {"clipped", history.clipped}};
  append_section(system_text, kHistoryHeading, history.text);
  const auto tools_budget = static_cast<std::uint64_t>(percent_of(rest, clamp_tokens(settings.tools)));

  MarkedConversation conversation = mark_tool_outputs(std::move(input.messages));
  // Measured before the handoff is fitted, so that earlier work can't take the room the current
  // request needs.
  const auto current_tokens = clamp_tokens(current_request_tokens(conversation));

  // Held at zero or more, because the budget is cast to an unsigned type below and a negative one
  // would become huge.
  const std::int64_t handoff_room = std::max<std::int64_t>(
      0, usable - kFramingTokens - tool_tokens - clamp_tokens(estimate_text_tokens(system_text)) - current_tokens);
  // With a rest of 80,000 the eighth, 10,000, applies; with 160,000 the cap of 12,000 does, unless
  // less room remains.
  const std::int64_t handoff_budget = std::min({rest / 8, kHandoffBudgetCap, handoff_room});
  HandoffLayer handoff = fit_handoff_layer(input.handoff_sets, static_cast<std::uint64_t>(handoff_budget));
  system_text += handoff.text;
  layers["handoff"] = std::move(handoff.report);

  // Counted anew over the whole text, which takes in the section headings that the layers' own
  // counts leave out.
  const auto system_tokens = clamp_tokens(estimate_text_tokens(system_text));
  const std::int64_t messages_budget = usable - kFramingTokens - tool_tokens - system_tokens;
  auto selection = select_conversation(std::move(conversation), messages_budget, tools_budget);
  if (!selection) return std::unexpected(std::move(selection.error()));
  layers["tools"] = std::move(selection->tools);
  layers["chat"] = std::move(selection->chat);

  const std::int64_t total = system_tokens + tool_tokens + clamp_tokens(selection->tokens) + kFramingTokens;
  // A last check of the sum, with the reserves added back, against the full window.
  if (total + output_reserve + safety > window) return std::unexpected(packet_error(kContextPacketOverCapacityText));

  bj::object report;
  report["capacity"] = window;
  report["outputReserve"] = output_reserve;
  report["safety"] = safety;
  report["fixed"] = fixed;
  report["protocolReserve"] = protocol_reserve;
  report["available"] = available;
  report["layers"] = std::move(layers);
  report["estimated"] = true;
  report["total"] = total;
  // Read before the selection's messages are moved into the packet.
  report["omittedMessages"] = selection->omitted_messages;
  return ContextPacket{.system_text = std::move(system_text),
                       .messages = std::move(selection->messages),
                       .report = std::move(report),
                       .output_reserve = static_cast<std::uint64_t>(output_reserve)};
}

}  // namespace brackmoor::core
