// What earlier responses of a chat thought and which tools they called,
// reduced to handoff sets a later turn can continue from: one recorded
// thinking block with the tool calls that followed it, and references
// through which the model fetches the full record.
#pragma once

#include "app-core/records/chat.h"
#include "app-core/records/message.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// The ordering of a set whose message recorded its flow.
inline constexpr std::string_view kRecordedOrdering = "recorded";
/// The ordering of a set whose order had to be reconstructed.
inline constexpr std::string_view kLegacyOrdering = "legacy-order-unavailable";
/// What a cut excerpt ends with: a line break and the note that the full text stays saved.
inline constexpr std::string_view kExcerptMarker = "\n[Excerpt; original remains saved.]";

/// Characters of recorded thinking a set keeps.
inline constexpr std::size_t kHandoffThinkingCharacters = 24'000;
/// Characters of a tool entry's input or outcome.
inline constexpr std::size_t kHandoffDetailCharacters = 4'000;
/// Tool entries a set keeps (the newest).
inline constexpr std::size_t kHandoffToolEntries = 128;
/// Sets a message, and a chat's recent handoff, hold at most.
inline constexpr std::size_t kHandoffSets = 5;

/// One thinking block of an assistant message with the tool calls after it.
/// Held in memory only.
struct HandoffSet {
  /// The message's id.
  std::string message_id;
  /// The message's model, or empty.
  std::string model;
  /// The message's provider, or empty.
  std::string provider;
  /// The message's status, or "unknown".
  std::string response_status;
  /// The thinking block, cut to 24,000 characters; empty for a set without one.
  std::string recorded_thinking;
  /// The tool entries, oldest first, at most 128.
  std::vector<bj::object> tools;
  /// kRecordedOrdering or kLegacyOrdering.
  std::string ordering;
  /// Every tool call counted into the set, including entries no longer kept.
  std::uint64_t tool_call_count = 0;
  friend bool operator==(const HandoffSet&, const HandoffSet&) = default;
};

/// The first `limit` characters of `text`; a longer text gets kExcerptMarker
/// appended (with limit 0 a non-empty text becomes the marker alone).
std::string excerpt_text(std::string_view text, std::size_t limit);

/// The handoff sets of one assistant message, oldest first, at most five.
/// Never fails: unusable members are skipped.
std::vector<HandoffSet> build_chat_handoff(const Message& message);

/// The chat's five most recent handoff sets, oldest first, gathered from its
/// assistant messages newest first.
std::vector<HandoffSet> collect_recent_handoff_sets(const Chat& chat);

}  // namespace brackmoor::core
