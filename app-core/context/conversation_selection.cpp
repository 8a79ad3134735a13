#include "app-core/context/conversation_selection.h"

#include "app-core/context/token_estimate.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <algorithm>
#include <limits>

namespace brackmoor::core {
namespace {

// Every list is measured as one JSON array: brackets, the commas between
// the messages and the messages themselves. Messages are measured once and
// again only when their content changes, so a fit check is arithmetic.
std::size_t list_bytes(std::size_t message_bytes, std::size_t count) {
  return 2 + message_bytes + (count == 0 ? 0 : count - 1);
}

bool has_role(const bj::value& message, std::string_view role) {
  const bj::object* object = message.if_object();
  return object != nullptr && common::json::text_member(*object, "role") == role;
}

bool is_user_message(const bj::value& message) { return has_role(message, "user"); }

// The marker as a JSON string literal.
constexpr std::size_t kMarkerLiteralBytes = kToolClipMarker.size() + 2;
// JSON null, which a tool message without content gets back.
constexpr std::size_t kNullBytes = 4;
// A line break inside a string literal ("\n").
constexpr std::size_t kEscapedLineBreakBytes = 2;

// The budgets a kept tool message must fit, given every other kept message.
struct ToolRoundBudget {
  std::size_t other_list_bytes;     // the list's bytes without this message
  std::uint64_t other_tool_tokens;  // the other kept tool messages' tokens
  std::int64_t messages_budget;
  std::uint64_t tools_budget;

  bool fits(std::size_t message_bytes) const {
    if (other_tool_tokens + tokens_of_bytes(message_bytes) > tools_budget) return false;
    if (messages_budget < 0) return false;
    return tokens_of_bytes(other_list_bytes + message_bytes) <= static_cast<std::uint64_t>(messages_budget);
  }
};

/// What longest_fitting_start answers when only the marker alone is left
/// (a plain number rather than an optional: g++ 12 misreads the optional
/// here as maybe uninitialized once it is inlined).
constexpr std::size_t kNothingFits = static_cast<std::size_t>(-1);

// The longest start of `text` that fits when followed by a line break and
// the marker: its byte length, or kNothingFits when only the marker alone is
// left. The cut lies on a character boundary. The lengths grow with the
// cut, so the first start that does not fit ends the walk.
std::size_t longest_fitting_start(std::string_view text, std::size_t other_bytes, const ToolRoundBudget& budget) {
  // The empty start: the line break and the marker inside the quotes.
  std::size_t bytes = other_bytes + kEscapedLineBreakBytes + kMarkerLiteralBytes;
  if (text.empty()) return budget.fits(bytes) ? 0 : kNothingFits;
  std::size_t cut = 0;
  while (cut < text.size()) {
    const std::size_t length = std::max<std::size_t>(1, common::text::utf8_sequence_length(text.substr(cut)));
    std::size_t grown = bytes;
    for (std::size_t i = cut; i < cut + length && i < text.size(); ++i) {
      grown += escaped_byte_size(static_cast<unsigned char>(text[i]));
    }
    if (!budget.fits(grown)) break;
    bytes = grown;
    cut = std::min(cut + length, text.size());
  }
  return cut == 0 ? kNothingFits : cut;
}

// The bytes of a message object's compact JSON text, with the bytes of its
// "content" value on the side (none without one): one pass over the text.
std::size_t tool_message_bytes(const bj::object& message, std::optional<std::size_t>& content_bytes) {
  std::size_t bytes = 2 + (message.empty() ? 0 : message.size() - 1) + message.size();
  for (const bj::key_value_pair& member : message) {
    const std::size_t value_bytes = written_bytes(member.value());
    if (member.key() == "content") content_bytes = value_bytes;
    bytes += escaped_bytes(member.key()) + value_bytes;
  }
  return bytes;
}

std::string clipped_tool_text(std::string_view text, std::size_t cut) {
  if (cut == kNothingFits) return std::string(kToolClipMarker);
  std::string out;
  out.reserve(cut + 1 + kToolClipMarker.size());
  out.append(text.substr(0, cut));
  out += '\n';
  out += kToolClipMarker;
  return out;
}

}  // namespace

bool is_tool_message(const bj::value& message) { return has_role(message, "tool"); }

MarkedConversation mark_tool_outputs(bj::array messages) {
  MarkedConversation marked;
  marked.messages = std::move(messages);
  const std::size_t count = marked.messages.size();
  marked.stored.resize(count);
  marked.bytes.resize(count);
  marked.stored_bytes.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    bj::value& message = marked.messages[i];
    if (!is_tool_message(message)) {
      marked.bytes[i] = written_bytes(message);
      continue;
    }
    ++marked.tool_messages;
    std::optional<std::size_t> content_bytes;
    marked.bytes[i] = tool_message_bytes(message.get_object(), content_bytes);
    bj::value* content = message.get_object().if_contains("content");
    if (content == nullptr) {
      marked.stored[i] = bj::value(nullptr);
      marked.stored_bytes[i] = kNullBytes;
      continue;
    }
    marked.stored_bytes[i] = *content_bytes;
    const std::size_t marked_bytes = marked.bytes[i] - *content_bytes + kMarkerLiteralBytes;
    if (tokens_of_bytes(marked_bytes) < tokens_of_bytes(marked.bytes[i])) {
      marked.stored[i] = std::move(*content);
      *content = kToolClipMarker;
      marked.bytes[i] = marked_bytes;
    } else {
      marked.stored[i] = *content;
    }
  }
  return marked;
}

std::uint64_t current_request_tokens(const MarkedConversation& conversation) {
  const bj::array& messages = conversation.messages;
  std::size_t start = messages.size();
  while (start > 0 && !is_user_message(messages[start - 1])) --start;
  if (start > 0) --start;  // the last user message itself
  std::size_t bytes = 0;
  for (std::size_t i = start; i < messages.size(); ++i) bytes += conversation.bytes[i];
  return tokens_of_bytes(list_bytes(bytes, messages.size() - start));
}

common::Result<ConversationSelection> select_conversation(MarkedConversation conversation, std::int64_t messages_budget,
                                                          std::uint64_t tools_budget) {
  bj::array& messages = conversation.messages;
  const std::size_t count = messages.size();
  const auto within_messages = [&](std::size_t bytes) {
    return messages_budget >= 0 && tokens_of_bytes(bytes) <= static_cast<std::uint64_t>(messages_budget);
  };

  // Turn groups: a user message opens one, and so does the first message.
  std::vector<std::size_t> group_starts;
  for (std::size_t i = 0; i < count; ++i) {
    if (group_starts.empty() || is_user_message(messages[i])) group_starts.push_back(i);
  }
  // Whole groups from the newest back; the first that does not fit ends the walk.
  std::size_t first_kept = count;
  std::size_t kept_bytes = 0;
  std::uint64_t kept_tool_tokens = 0;
  for (std::size_t g = group_starts.size(); g-- > 0;) {
    std::size_t bytes = kept_bytes;
    std::uint64_t tool_tokens = kept_tool_tokens;
    for (std::size_t i = group_starts[g]; i < first_kept; ++i) {
      bytes += conversation.bytes[i];
      if (conversation.stored[i]) tool_tokens += tokens_of_bytes(conversation.bytes[i]);
    }
    if (!within_messages(list_bytes(bytes, count - group_starts[g])) || tool_tokens > tools_budget) {
      if (g + 1 == group_starts.size()) {
        return std::unexpected(common::CoreError::invalid(std::string(kCurrentTurnTooLargeText)));
      }
      break;
    }
    first_kept = group_starts[g];
    kept_bytes = bytes;
    kept_tool_tokens = tool_tokens;
  }
  const std::size_t kept = count - first_kept;

  // Tool outputs back, newest first: whole when the round still fits, else
  // the longest start that fits, else the marker alone.
  bool tool_content_changed = false;
  std::size_t kept_tool_messages = 0;
  for (std::size_t i = count; i-- > first_kept;) {
    if (!conversation.stored[i]) continue;
    ++kept_tool_messages;
    bj::object& message = messages[i].get_object();
    bj::value& stored = *conversation.stored[i];
    if (!message.contains("content")) {
      message["content"] = nullptr;
      const std::size_t bytes = written_bytes(messages[i]);
      kept_bytes += bytes - conversation.bytes[i];
      kept_tool_tokens += tokens_of_bytes(bytes) - tokens_of_bytes(conversation.bytes[i]);
      conversation.bytes[i] = bytes;
    }
    bj::value& content = message["content"];
    const std::size_t other_bytes = conversation.bytes[i] - written_bytes(content);
    const ToolRoundBudget budget{.other_list_bytes = list_bytes(kept_bytes - conversation.bytes[i], kept),
                                 .other_tool_tokens = kept_tool_tokens - tokens_of_bytes(conversation.bytes[i]),
                                 .messages_budget = messages_budget,
                                 .tools_budget = tools_budget};
    std::size_t bytes = other_bytes + conversation.stored_bytes[i];
    if (budget.fits(bytes)) {
      content = std::move(stored);
    } else {
      // A structured output is cut as its JSON text.
      std::string written;
      if (!stored.is_string()) written = common::json::to_string(stored);
      const std::string_view text = stored.is_string() ? std::string_view(stored.get_string()) : written;
      std::string clipped = clipped_tool_text(text, longest_fitting_start(text, other_bytes, budget));
      bytes = other_bytes + escaped_bytes(clipped);
      if (!stored.is_string() || stored.get_string() != clipped) tool_content_changed = true;
      content = std::move(clipped);
    }
    kept_bytes = kept_bytes - conversation.bytes[i] + bytes;
    kept_tool_tokens = budget.other_tool_tokens + tokens_of_bytes(bytes);
    conversation.bytes[i] = bytes;
  }

  ConversationSelection selection;
  selection.messages.reserve(kept);
  for (std::size_t i = first_kept; i < count; ++i) selection.messages.push_back(std::move(messages[i]));
  selection.tokens = tokens_of_bytes(list_bytes(kept_bytes, kept));
  const std::size_t omitted_results = conversation.tool_messages - kept_tool_messages;
  selection.tools = bj::object{{"budget", tools_budget},
                               {"used", kept_tool_tokens},
                               {"clipped", omitted_results > 0 || tool_content_changed},
                               {"omittedResults", omitted_results}};
  const auto tools_used =
      static_cast<std::int64_t>(std::min<std::uint64_t>(kept_tool_tokens, std::numeric_limits<std::int64_t>::max()));
  selection.chat =
      bj::object{{"budget", std::max<std::int64_t>(0, messages_budget - tools_used)},
                 {"used", std::max<std::int64_t>(0, static_cast<std::int64_t>(selection.tokens) - tools_used)},
                 {"clipped", kept < count}};
  selection.omitted_messages = count - kept;
  return selection;
}

}  // namespace brackmoor::core
