// Restore: one saved change undone by writing its before text back through
// the file change commit, only while the file still holds the change's
// after text.
#pragma once

#include "files/access/file_error.h"
#include "files/access/read_limited.h"
#include "files/engine/file_tool.h"
#include "files/saved_changes/file_change.h"

#include <boost/json/value.hpp>

#include <expected>
#include <string_view>

namespace brackmoor::files {

inline constexpr const char* kLaterChangesText = "File has later changes. Restore was refused to protect them.";
inline constexpr const char* kNothingToRestoreText = "Nothing to restore.";

/// What a restore did.
struct RestoreOutcome {
  FileChange change;           ///< the restoring commit's own recorded change
  boost::json::value result;   ///< {"restored": the change's path as given}
  bool cancelled_after_commit = false;  ///< the stop came just after the commit; the restore stands
};

/// Undoes the saved change of `path` (as recorded) with `refs` in the
/// context's project, under its access: "read" is refused, "ask" needs the
/// approved flag. The file must still hold exactly the change's after text
/// (or be absent for a deletion), else "File has later changes. Restore was
/// refused to protect them." (ChangedUnderneath); a file that was deleted
/// and never had a before text gives "Nothing to restore."
/// (InvalidArgument). Holds the project write lock from before the read
/// until the commit returns. Blocking.
std::expected<RestoreOutcome, FileError> restore_saved_change(const CancelCheck& cancel,
                                                              const FileToolContext& context, std::string_view path,
                                                              const ChangeRefs& refs);

}  // namespace brackmoor::files
