// The pickers that let the user choose one thing from the disk without
// attaching it to a chat: "pick-directory" answers a folder path,
// "pick-avatar" a chosen picture prepared as a profile picture, and
// "pick-markdown" the name and text of a Markdown file. They store nothing
// and return no effects.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_effect.h"
#include "engine/link/desktop_link.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine::pickers_unit {

/// The largest picture file "pick-avatar" reads.
inline constexpr std::uint64_t kAvatarFileLimit = 15'000'000;
/// The largest Markdown file "pick-markdown" reads.
inline constexpr std::uint64_t kMarkdownFileLimit = 256'000;
inline constexpr const char* kChooseUtf8MarkdownText = "Choose a UTF-8 Markdown file.";
inline constexpr const char* kChoosePictureText = "Choose a PNG, JPEG or WebP picture.";
/// The name a Markdown file gets when its own is not valid text.
inline constexpr const char* kFallbackMarkdownName = "Skill.md";

/// Prepares a picture, given as a data URL, as a profile picture: the
/// prepared PNG as a data URL.
using ProfilePicturePreparer = std::function<Task<Result<std::string>>(std::string data_url, core::CancelHandle scope)>;

/// What the pickers use of the host.
struct PickerServices {
  DesktopLinkPtr link;                                   ///< where the dialogs are shown
  std::shared_ptr<services::PrivacyLock> privacy_lock;   ///< re-checked once a dialog answers
  common::async::BlockingPool* blocking_pool = nullptr;  ///< where the chosen file is read
  ProfilePicturePreparer prepare_profile_picture;        ///< the last step of "pick-avatar"
};

/// "pick-directory": the chosen folder's path (a copy of the answer's first
/// path, whatever JSON value it is), or null. Answers even when the app was
/// locked while the dialog was open.
Task<Result<core::HostActionOutcome>> pick_directory_action(PickerServices services, core::HostActionContext context);

/// "pick-avatar": the chosen .png, .jpg, .jpeg or .webp file (at most
/// 15,000,000 bytes, read before its name is judged) prepared as a profile
/// picture, or null when the dialog was cancelled.
Task<Result<core::HostActionOutcome>> pick_avatar_action(PickerServices services, core::HostActionContext context);

/// "pick-markdown": {"name", "content"} of the chosen UTF-8 file (at most
/// 256,000 bytes, taken as it is), or null when the dialog was cancelled.
Task<Result<core::HostActionOutcome>> pick_markdown_action(PickerServices services, core::HostActionContext context);

/// The media subtype for the extension of a picture's path (its last
/// component after the last dot, not a leading one, in ASCII lower case):
/// png, jpeg or webp; none for any other extension or none at all.
std::optional<std::string_view> picture_subtype(std::string_view path);

/// The name "pick-markdown" answers: the path's last component when it is
/// non-empty valid UTF-8, else "Skill.md".
std::string markdown_file_name(std::string_view path);

}  // namespace brackmoor::engine::pickers_unit
