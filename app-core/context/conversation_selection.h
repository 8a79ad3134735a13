// Which conversation messages of a round reach the model, and how much of
// each tool output they carry: tool outputs are first reduced to a marker,
// whole turns are kept from the newest back as far as the budgets allow, and
// the kept outputs are given back newest first, whole or cut.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

namespace bj = boost::json;

/// What a tool output carries while it is left out, and what a cut output ends with.
inline constexpr std::string_view kToolClipMarker = "[Tool output clipped; use a targeted read to recover details.]";
/// The refusal when the newest turn does not fit in any form.
inline constexpr std::string_view kCurrentTurnTooLargeText =
    "The current request and active tool round exceed the available context. Compact the chat, reduce "
    "attachments, or select a larger model.";

/// The round's messages with their tool outputs marked.
struct MarkedConversation {
  /// The working list: the messages, tool outputs replaced by the marker
  /// where that costs fewer tokens.
  bj::array messages;
  /// Per position: a tool message's own "content" (null when it had none);
  /// nothing for other messages.
  std::vector<std::optional<bj::value>> stored;
  /// Per position: the bytes of the working message's compact JSON text.
  std::vector<std::size_t> bytes;
  /// Per position: the bytes of the stored output's compact JSON text (0 for other messages).
  std::vector<std::size_t> stored_bytes;
  /// The tool messages among the messages.
  std::size_t tool_messages = 0;
};

/// The messages that reach the model and what the selection cost.
struct ConversationSelection {
  /// The kept messages, oldest first.
  bj::array messages;
  /// {"budget", "used", "clipped", "omittedResults"}.
  bj::object tools;
  /// {"budget", "used", "clipped"}.
  bj::object chat;
  /// Messages left out.
  std::size_t omitted_messages = 0;
  /// The tokens of the kept messages as one JSON array.
  std::uint64_t tokens = 0;
};

/// A message whose "role" is the text "tool".
bool is_tool_message(const bj::value& message);

/// Marks the tool outputs of `messages` (oldest first).
MarkedConversation mark_tool_outputs(bj::array messages);

/// The tokens of the current request: the last user message and everything
/// after it (the whole list without one), tool outputs as marked.
std::uint64_t current_request_tokens(const MarkedConversation& conversation);

/// Keeps whole turns from the newest back while the kept list stays within
/// `messages_budget` tokens and its tool messages within `tools_budget`, then
/// gives the kept tool outputs back newest first. Fails with
/// kCurrentTurnTooLargeText (Invalid) when the newest turn does not fit.
common::Result<ConversationSelection> select_conversation(MarkedConversation conversation, std::int64_t messages_budget,
                                                          std::uint64_t tools_budget);

}  // namespace brackmoor::core
