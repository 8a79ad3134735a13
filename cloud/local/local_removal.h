// Safe removal of local cloud files: a folder's contents emptied entry by
// entry and a single checked file, each object deleted only after it was
// moved into a fresh holding folder and proven there to be the object that
// was listed or expected. Blocking: the cloud operations call it from their
// tasks for short steps, or on the blocking pool.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/local/file_identity.h"

#include <cstddef>
#include <expected>
#include <filesystem>

namespace brackmoor::cloud::local {

namespace fs = std::filesystem;

/// How many folder levels below the emptied folder the walk descends;
/// a deeper tree fails it.
inline constexpr std::size_t kRemovalDepthLimit = 64;

/// Empties the folder `dir_fd`, its subfolders depth first, one listing per
/// folder taken whole before anything of it is removed. "." and "..", and
/// holding folders (".cloud-cleanup-", ".cloud-recovery-"), are skipped. An
/// entry that is a link, lies on another device than its folder, or is no
/// longer the inode and type listed is left alone, as is one that another
/// object replaced between its check and its move (put back under its
/// name), and a folder that still holds what was left alone inside it (it
/// stays in its holding folder). The first failure stops the walk and is
/// answered, with the entries before it removed: an entry gone between the
/// listing and its opening (an Io carrying ENOENT), a tree deeper than
/// kRemovalDepthLimit ("The cloud storage operation failed."), the errors
/// of the primitives.
std::expected<void, CloudError> remove_directory_contents(int dir_fd);

/// Removes the regular file at `path` when it is the file `expected`: moved
/// into a recovery folder beside it, proven there, deleted, and the folder
/// removed once empty. A file that is not there is success. A path without
/// folder or name, a folder, a link, another kind of object, another
/// identity (also one swapped in before the move, which is put back), or a
/// failed move or delete: "Local file identity or project scope changed.".
/// When the delete is refused, the recovery folder stays with the file as
/// "item"; the file is never deleted unless it was proven after the move.
std::expected<void, CloudError> remove_verified_file(const fs::path& path, const FileIdentity& expected);

}  // namespace brackmoor::cloud::local
