/*
 * Builds the JSON object for one notification, and cuts a Markdown message down to a short plain
 * excerpt. The excerpt comes from one left-to-right walk over the bytes, in which each branch
 * moves the shared index past what it consumed; a label in brackets is handed to a helper that
 * advances the same index. White space is collapsed and the length applied only after the walk, so
 * dropped marks and link targets use up none of the excerpt.
 */
#include "pets/records/pet_notification.h"

#include "common/text/text.h"

namespace brackmoor::pets {

namespace bj = boost::json;

namespace {

constexpr std::string_view kFence = "```";

// Appends a link or image that opens at text[open] ("[") and moves `at`
// past what it took. `lead` is what stood before the label ("[" or "![").
void take_link(std::string_view text, std::size_t open, std::string_view lead, std::string& out, std::size_t& at) {
  const std::size_t close = text.find(']', open + 1);
  if (close == std::string_view::npos) {
    out += lead;
    out += text.substr(open + 1);
    at = text.size();
    return;
  }
  const std::string_view label = text.substr(open + 1, close - open - 1);
  if (close + 1 < text.size() && text[close + 1] == '(') {
    // Skip the target up to its matching ")", nested pairs counted.
    std::size_t depth = 0;
    // Starting on the "(" itself raises depth to 1 first, so the unsigned count is never
    // decremented at 0. In "(b(c))d" depth runs 1, 2, 1, 0 and i stops on "d". Without a matching
    // ")" i reaches the end and the rest of the text is dropped.
    std::size_t i = close + 1;
    for (; i < text.size(); ++i) {
      if (text[i] == '(') {
        ++depth;
      } else if (text[i] == ')' && --depth == 0) {
        ++i;
        break;
      }
    }
    out += label;
    at = i;
    return;
  }
  out += lead;
  out += label;
  out += ']';
  at = close + 1;
}

}  // namespace

std::string_view pet_notification_phase_text(PetNotificationPhase phase) {
  switch (phase) {
    case PetNotificationPhase::Running:
      return "running";
    case PetNotificationPhase::Waiting:
      return "waiting";
    case PetNotificationPhase::Done:
      return "done";
    case PetNotificationPhase::Failed:
      return "failed";
  }
  return "running";
}

bj::object pet_notification_json(const PetNotification& notification) {
  bj::object out{{"chatId", notification.chat_id},
                 {"messageId", notification.message_id},
                 {"phase", pet_notification_phase_text(notification.phase)},
                 {"excerpt", notification.excerpt},
                 {"name", notification.name},
                 {"projectName", notification.project_name},
                 {"chatName", notification.chat_name}};
  // Tests whether a value is held, not whether it is true, so a held false is still written.
  if (notification.seen) out.emplace("seen", *notification.seen);
  return out;
}

std::string excerpt_text(std::string_view text, std::size_t length) {
  // Every mark is ASCII, so walking bytes never splits a character.
  std::string plain;
  plain.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#' || c == '*' || c == '>' || c == '_') {
      ++i;
    } else if (c == '[') {
      take_link(text, i, "[", plain, i);
    } else if (c == '!' && i + 1 < text.size() && text[i + 1] == '[') {
      take_link(text, i + 1, "![", plain, i);
    } else if (text.substr(i, kFence.size()) == kFence) {
      plain += " [code] ";
      const std::size_t end = text.find(kFence, i + kFence.size());
      // A fence without a closing one swallows the rest of the text.
      i = end == std::string_view::npos ? text.size() : end + kFence.size();
    } else {
      plain += c;
      ++i;
    }
  }
  return std::string(common::text::truncate_scalars(common::text::collapse_whitespace(plain), length));
}

}  // namespace brackmoor::pets
