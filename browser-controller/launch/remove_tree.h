// Removing a folder tree through directory descriptors, never through a link.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace brackmoor::browser {

/// What to do when the named entry itself is not a real folder.
enum class NonFolderEntry {
  Remove,  ///< remove it as an entry (a link goes, what it points at stays)
  Keep,    ///< leave it alone
};

/// Removes `name` inside the opened folder `parent_fd` and everything in it.
/// Each folder is opened below its parent's descriptor with O_NOFOLLOW and
/// emptied with unlinkat; links inside are removed as entries, never
/// entered. An entry already gone counts as removed. Stops at the first
/// other failure and answers it. Blocking.
std::expected<void, std::error_code> remove_tree_at(int parent_fd, const std::string& name, NonFolderEntry non_folder);

}  // namespace brackmoor::browser
