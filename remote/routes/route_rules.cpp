/*
 * Judges, without keeping any state, whether a request body is declared as JSON and whether texts
 * and backend records fit the limits of the wire. The page and detail checks both pass every chat
 * through one summary check, which joins the project, id and title rules. Each function only gives
 * a verdict or a media type, so the calling route picks the reply.
 */
#include "remote/routes/route_rules.h"

#include "common/text/control_characters.h"
#include "common/text/text.h"
#include "remote/server/host_rules.h"

#include <algorithm>

namespace brackmoor::remote::routes {

namespace {

constexpr std::string_view kJsonType = "application/json";

std::string_view trim_ascii_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// No cursor means no further page, and passes.
bool cursor_acceptable(const std::optional<std::string>& cursor) {
  return !cursor || cursor->size() <= kMaxCursorBytes;
}

// Seeing the chat's project is not enough: for a principal of P and R, a chat of R inside a
// listing of P is refused.
bool summary_acceptable(const ChatSummary& chat, const Principal& principal, std::string_view project_id) {
  return chat.project_id == project_id && principal.sees_project(chat.project_id) && id_acceptable(chat.id) &&
         title_acceptable(chat.title);
}

// The size test comes first because substr throws when `at` lies past the end.
bool starts_with_bytes(std::string_view bytes, std::size_t at, std::string_view expected) {
  return bytes.size() >= at + expected.size() && bytes.substr(at, expected.size()) == expected;
}

}  // namespace

bool declares_json(const RemoteRequest& request) {
  const auto value = request.header("content-type");
  if (!value || !visible_ascii(*value)) return false;
  // Without a ";" find gives npos and the whole value is taken. "application/json; charset=utf-8"
  // passes, while "Application/JSON" fails, as the comparison is case-sensitive.
  return trim_ascii_space(value->substr(0, value->find(';'))) == kJsonType;
}

bool title_acceptable(std::string_view title) {
  return title.size() <= kMaxTitleBytes && !common::text::has_control_character(title);
}

bool message_acceptable(std::string_view content) {
  return content.size() <= kMaxMessageBytes && !common::text::is_blank(content);
}

bool id_acceptable(std::string_view id) { return !id.empty() && id.size() <= kMaxIdBytes; }

bool chat_page_acceptable(const ChatPage& page, const Principal& principal, std::string_view project_id) {
  if (page.items.size() > kMaxPageItems || !cursor_acceptable(page.next_cursor)) return false;
  // An empty page carries no chat to check, so it passes whatever the project.
  if (page.items.empty()) return true;
  if (principal.project_ids.empty() || !id_acceptable(project_id)) return false;
  return std::ranges::all_of(page.items,
                             [&](const ChatSummary& chat) { return summary_acceptable(chat, principal, project_id); });
}

bool chat_detail_acceptable(const ChatDetail& detail, const Principal& principal, std::string_view project_id) {
  if (!summary_acceptable(detail.chat, principal, project_id) || !id_acceptable(project_id)) return false;
  if (detail.messages.size() > kMaxPageItems || !cursor_acceptable(detail.next_cursor)) return false;
  return std::ranges::all_of(detail.messages, [](const RemoteMessage& message) {
    // Looser than message_acceptable: a stored message may be blank, and NUL is the one character
    // refused.
    return id_acceptable(message.id) && message.content.size() <= kMaxMessageBytes &&
           message.content.find('\0') == std::string::npos;
  });
}

bool sprite_acceptable(const PetSprite& sprite) {
  const std::string_view bytes = sprite.bytes;
  if (bytes.empty() || bytes.size() > kMaxSpriteBytes) return false;
  switch (sprite.format) {
    case SpriteFormat::Png:
      return starts_with_bytes(bytes, 0, "\x89PNG\r\n\x1A\n");
    case SpriteFormat::Webp:
      // Bytes 4 to 7 hold the RIFF size, which differs per file, so they are skipped.
      return starts_with_bytes(bytes, 0, "RIFF") && starts_with_bytes(bytes, 8, "WEBP");
    case SpriteFormat::Jpeg:
      return starts_with_bytes(bytes, 0, "\xFF\xD8\xFF");
  }
  return false;
}

std::string_view sprite_content_type(SpriteFormat format) noexcept {
  switch (format) {
    case SpriteFormat::Png:
      return "image/png";
    case SpriteFormat::Webp:
      return "image/webp";
    case SpriteFormat::Jpeg:
      return "image/jpeg";
  }
  return "application/octet-stream";
}

}  // namespace brackmoor::remote::routes
