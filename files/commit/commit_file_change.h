// The one way a project file is created, replaced or deleted for a model or
// a restore: the change is recorded in the saved-changes store first, then
// put in place whole through a temporary file beside the target, and only
// while the file on disk is still, by identity and byte for byte, the one
// the caller read.
#pragma once

#include "files/access/file_error.h"
#include "files/access/read_limited.h"
#include "files/paths/relative_path.h"
#include "files/paths/write_target.h"
#include "files/saved_changes/file_change.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace brackmoor::files {

inline constexpr const char* kChangedDuringPreparationText = "File changed during write preparation. Read it again.";
inline constexpr const char* kReplacementRefusedText =
    "The file system refused to replace this file (an ACL, flag or policy forbids it). The file was not modified.";

/// What a commit did.
struct CommittedChange {
  FileChange change;  ///< the recorded change, with its store references
  /// The cancel check asked to stop just as the change was complete; the change stands.
  bool cancelled_after_commit = false;
};

/// Records and applies one change of the file `components` names below
/// `project_root` (canonical, from open_project_root). `old_state` is what
/// the caller read under the project write lock (none when the file did not
/// exist); `new_text` is the new content, none to delete the file. The
/// caller holds the project write lock from before its read until this
/// returns. Missing folders are created only when writing.
///
/// The before, after and patch texts are saved in `data_folder`'s
/// "saved-changes" store before the file is touched, and stay there whatever
/// happens next. The file is left as it was by every failure: a file that is
/// no longer the one read (another file under the name, other bytes, a file
/// that appeared or vanished) gives "File changed during write preparation.
/// Read it again." (ChangedUnderneath); one that gained a hard link the
/// hard-link refusal; one whose replacement the file system forbids
/// "The file system refused to replace this file (an ACL, flag or policy
/// forbids it). The file was not modified." (ReplacementRefused); a stop
/// before the replacement "Operation was cancelled.". A replaced file keeps
/// its permission bits. Blocking.
std::expected<CommittedChange, FileError> commit_file_change(const std::filesystem::path& data_folder,
                                                             const std::filesystem::path& project_root,
                                                             const RelativePath& components,
                                                             const std::optional<ExistingTarget>& old_state,
                                                             std::optional<std::string_view> new_text,
                                                             const CancelCheck& cancel);

}  // namespace brackmoor::files
