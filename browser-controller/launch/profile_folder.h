// One launch's profile folder: made fresh inside the profile root, handed to
// the browser by path, removed with everything in it when the launch is done.
#pragma once

#include "browser-controller/launch/browser_io_error.h"
#include "common/os/files.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brackmoor::browser {

struct ProfileRoot;

/// The start of every profile folder's name; the sweep knows earlier
/// launches' folders by it alone.
inline constexpr std::string_view kProfileFolderPrefix = "brackmoor-browser-";

/// Owns one profile folder: dropping it removes the folder tree, ignoring errors.
class ProfileFolder {
 public:
  ProfileFolder(ProfileFolder&& other) noexcept = default;
  ProfileFolder& operator=(ProfileFolder&& other) noexcept;
  ProfileFolder(const ProfileFolder&) = delete;
  ProfileFolder& operator=(const ProfileFolder&) = delete;
  ~ProfileFolder();

  /// The folder's full path, for the browser's "--user-data-dir=".
  const std::filesystem::path& path() const { return path_; }
  /// Removes the folder tree through the root's descriptor; a folder already
  /// gone counts as removed. Once it succeeded the drop has nothing to do.
  /// Blocking.
  std::expected<void, BrowserIoError> remove();

 private:
  friend std::expected<ProfileFolder, BrowserIoError> make_profile_folder(const ProfileRoot& root);
  ProfileFolder(common::os::UniqueFd root, std::string name, std::filesystem::path path);

  common::os::UniqueFd root_;  // a descriptor of its own on the root; closed once removed
  std::string name_;
  std::filesystem::path path_;
};

/// Makes "brackmoor-browser-<lower-case UUID v4>" with mode 0700 inside the
/// root's descriptor (an existing name is an error) and checks that the
/// folder's path leads to that very folder (device and inode), so a root
/// swapped for a link since it was opened is refused with
/// kProfileRootRefusedText, the folder removed again. Blocking.
std::expected<ProfileFolder, BrowserIoError> make_profile_folder(const ProfileRoot& root);

/// Removes `name` inside the opened folder `dir_fd` with everything in it,
/// never entering a link (a link in its place goes as an entry); already
/// gone counts as removed. Blocking.
std::expected<void, BrowserIoError> remove_profile_dir(int dir_fd, const std::string& name);

}  // namespace brackmoor::browser
