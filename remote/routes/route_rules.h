// The checks the routes share: the JSON content type of a body, the title
// and message rules, and the checks of what the backend hands back before
// it is sent on.
#pragma once

#include "remote/server/remote_request.h"
#include "remote/wire/records.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace brackmoor::remote::routes {

inline constexpr std::size_t kMaxTitleBytes = 160;
inline constexpr std::size_t kMaxMessageBytes = 49'152;
inline constexpr std::size_t kMaxIdBytes = 256;
inline constexpr std::size_t kMaxCursorBytes = 512;
inline constexpr std::size_t kMaxPageItems = 100;
inline constexpr std::size_t kMaxSpriteBytes = 8'388'608;

/// A Content-Type of visible ASCII and tabs whose media type, before any
/// ";" and without surrounding white space, is exactly "application/json".
bool declares_json(const RemoteRequest& request);

/// At most 160 bytes, no C0 or C1 control character.
bool title_acceptable(std::string_view title);
/// At most 49,152 bytes, and not blank once Unicode white space is trimmed.
bool message_acceptable(std::string_view content);
/// 1 to 256 bytes.
bool id_acceptable(std::string_view id);

/// A listing's page of one project, as the principal may receive it.
bool chat_page_acceptable(const ChatPage& page, const Principal& principal, std::string_view project_id);
/// A chat's detail in the project its lookup gave, as the principal may receive it.
bool chat_detail_acceptable(const ChatDetail& detail, const Principal& principal, std::string_view project_id);
/// A non-empty sprite sheet of at most 8,388,608 bytes that starts as its format does.
bool sprite_acceptable(const PetSprite& sprite);
/// "image/png", "image/webp" or "image/jpeg".
std::string_view sprite_content_type(SpriteFormat format) noexcept;

}  // namespace brackmoor::remote::routes
