// The one stream-JSON "user" line a Claude Code turn writes as its input: the
// prompt or the rendered history as a text item, then every image of the
// turn's messages as a checked base64 item, within the turn's transport limit.
#pragma once

#include "providers/native/native_records.h"
#include "providers/native/provider_error.h"

#include <boost/json/object.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

inline constexpr std::string_view kClaudeImageInputText =
    "Native Claude image input requires a bounded PNG/JPEG/WebP/GIF data URL.";
inline constexpr std::string_view kClaudeInputLimitText = "Native Claude input exceeds the per-turn transport limit.";

/// The input line around `text` with the images of all `messages`, in order.
/// A bad image fails with kind Invalid, a content list over 24 MiB with kind
/// LimitExceeded; nothing is built then.
std::expected<boost::json::object, ProviderError> build_claude_user_line(std::string_view text,
                                                                         const std::vector<NativeMessage>& messages);

/// "User:", "Assistant:" or "Historical tool evidence:", a line feed and the
/// message's content.
std::string label_history_message(const NativeMessage& message);

/// The input line of the whole history: the labelled messages joined by a
/// blank line, with their images.
std::expected<boost::json::object, ProviderError> build_claude_history_line(
    const std::vector<NativeMessage>& messages);

}  // namespace brackmoor::providers
