// The profile roots: the folders directly inside the data folder under which
// each launch makes its throw-away browser profile.
#pragma once

#include "browser-controller/launch/browser_io_error.h"
#include "common/os/files.h"

#include <expected>
#include <filesystem>
#include <string_view>

namespace brackmoor::browser {

/// The root of the shared browsers of chats.
inline constexpr std::string_view kBrowserSessionsRoot = "browser-sessions";
/// The root of the inspector's sessions.
inline constexpr std::string_view kInspectorSessionsRoot = "browser-inspector-sessions";

/// The refusal of a root that is a link, not a folder, or not ours.
inline constexpr std::string_view kProfileRootRefusedText =
    "Browser profile storage must be a real private directory, not a link.";

/// kProfileRootRefusedText as the permission-denied error it is reported as.
BrowserIoError profile_root_refused();

/// A profile root held open: what is made or removed below it goes through `fd`.
struct ProfileRoot {
  /// The root, opened O_DIRECTORY|O_NOFOLLOW.
  common::os::UniqueFd fd;
  /// Its path, from which the browser's profile paths are made.
  std::filesystem::path path;
};

/// Opens `root`, a folder directly inside an existing folder (the data
/// folder), as a real directory owned by this user, made 0700. With `create`
/// it is made first when missing, one level only: a missing data folder is
/// an error. A root that is a link (even a dangling one), not a folder, or
/// someone else's is refused with kProfileRootRefusedText as a
/// permission-denied error, also when it is swapped between the look and the
/// open. Blocking.
std::expected<ProfileRoot, BrowserIoError> open_private_profile_root(const std::filesystem::path& root, bool create);

}  // namespace brackmoor::browser
