// Holding folders: an object is deleted only after it was moved into a
// fresh private folder of its own and proven there to be the object that
// was checked. The removal walk never touches a folder with one of the two
// prefixes, so whatever a refused removal left in one stays.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/local/file_identity.h"
#include "common/os/files.h"

#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::cloud::local {

/// The holding folder of one entry of a folder being emptied.
inline constexpr std::string_view kCleanupFolderPrefix = ".cloud-cleanup-";
/// The holding folder of one file being removed by itself.
inline constexpr std::string_view kRecoveryFolderPrefix = ".cloud-recovery-";
/// The name a moved object has inside its holding folder.
inline constexpr std::string_view kHeldItemName = "item";

/// Whether a name is a holding folder's, which removal leaves alone.
bool is_holding_folder_name(std::string_view name);

/// Moves the object open as `object_fd`, named `name` in the folder
/// `from_dir`, to `target` in the folder `to_dir`, never replacing what has
/// that name (renameat2 with RENAME_NOREPLACE), then proves that `target`
/// now is that object (device and inode). When it is not, what was moved is
/// someone else's and goes back to `name`. A failed move or a failed proof:
/// "Local file identity or project scope changed.".
std::expected<void, CloudError> move_into_directory(int object_fd, int from_dir, std::string_view name, int to_dir,
                                                    std::string_view target);

/// Deletes `name` in the holding folder `holding_dir` while it is still the
/// object `key`, looked up without following a link just before the
/// unlinkat (a folder with AT_REMOVEDIR, so only once it is empty). The
/// object goes at once, not when its last descriptor closes. Another object
/// under the name, nothing there, or a failed delete: "Local file identity
/// or project scope changed.".
std::expected<void, CloudError> delete_on_close(int holding_dir, std::string_view name, const FileKey& key);

namespace detail {

/// A holding folder just made: open, with its name and key.
struct HoldingFolder {
  common::os::UniqueFd fd;
  std::string name;
  FileKey key;
};

/// Makes a holding folder in `folder_fd`: `prefix` and a new random
/// version-4 UUID, mode 0700, created exclusively.
std::expected<HoldingFolder, CloudError> make_holding_folder(int folder_fd, std::string_view prefix);

/// What became of a move into a holding folder.
enum class MoveOutcome {
  Moved,    ///< the object is there, proven
  NotOurs,  ///< another object had taken the name; it was put back where it was
};
/// move_into_directory, telling a failed proof from a failed move.
std::expected<MoveOutcome, CloudError> move_checked(int object_fd, int from_dir, std::string_view name, int to_dir,
                                                    std::string_view target);

/// What became of a delete in a holding folder.
enum class DeleteOutcome {
  Deleted,   ///< the object is gone
  NotOurs,   ///< the name is gone or holds another object, left as it is
  NotEmpty,  ///< the object is a folder that still holds something, left as it is
};
/// delete_on_close, telling what stayed and why.
std::expected<DeleteOutcome, CloudError> delete_checked(int holding_dir, std::string_view name, const FileKey& key);

/// Removes the holding folder `name` of `folder_fd` once it is empty, while
/// it is still the folder `key`. One that is gone, is another object or
/// still holds something stays; a failed removal: "Local file identity or
/// project scope changed.", a failed listing its error.
std::expected<void, CloudError> drop_holding_folder(int folder_fd, const std::string& name, const FileKey& key);

}  // namespace detail

}  // namespace brackmoor::cloud::local
