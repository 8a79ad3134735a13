/*
 * Undoes one saved change by committing its before text as a new change. Access, path and the
 * stored before text are dealt with first, without the project write lock. The lock is then held
 * while the target is read, compared with the recorded after reference and replaced. Each failure
 * returns at once as a FileError, and the project file is not written before commit_file_change
 * runs at the end.
 */
#include "files/snapshots/restore_change.h"

#include "common/text/text.h"
#include "files/commit/commit_file_change.h"
#include "files/paths/project_root.h"
#include "files/paths/relative_path.h"
#include "files/paths/write_lock.h"
#include "files/paths/write_target.h"
#include "files/saved_changes/change_blob.h"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <utility>

namespace brackmoor::files {

namespace restore_change_detail {

constexpr const char* kRestoreOverLimitText = "File exceeds 1 MB edit limit.";

FileError later_changes() { return {kLaterChangesText, FileErrorKind::ChangedUnderneath}; }

}  // namespace restore_change_detail

std::expected<RestoreOutcome, FileError> restore_saved_change(const CancelCheck& cancel,
                                                              const FileToolContext& context, std::string_view path,
                                                              const ChangeRefs& refs) {
  using namespace restore_change_detail;
  if (auto stop = check_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));
  auto root = open_project_root(context.project_folder);
  if (!root) return std::unexpected(std::move(root.error()));
  if (context.access == ToolAccess::ReadOnly) {
    return std::unexpected(FileError{kReadOnlyAccessText, FileErrorKind::NotPermitted});
  }
  if (context.access == ToolAccess::Approval && !context.approved) {
    return std::unexpected(FileError{kApprovalRequiredText, FileErrorKind::ApprovalNeeded});
  }
  auto components = parse_file_path(path);
  if (!components) return std::unexpected(std::move(components.error()));

  // An empty optional means the path had no text before the change, so undoing it removes the
  // file. A before text of zero bytes is a different case and brings back an empty file.
  std::optional<std::string> before_text;
  if (refs.before) {
    auto before = read_change_blob(context.data_folder / kSavedChangesFolder, *refs.before);
    if (!before) return std::unexpected(std::move(before.error()));
    before_text = std::move(*before);
  }

  // The guard has to live until the return: the comparison below means something only if no other
  // holder of this lock writes between the read and the commit.
  auto guard = lock_project_writes(*root, cancel);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Asked again because a stop may have been raised while this call waited for the lock.
  if (auto stop = check_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));
  auto dir = open_parent_directory(*root, *components, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto current = read_existing_target(*dir, components->back(), kRestoreOverLimitText, cancel);
  if (!current) return std::unexpected(std::move(current.error()));

  std::optional<std::string_view> current_text;
  // With no file on disk current_text stays empty, which is what a recorded deletion, having no
  // after reference, must match.
  if (*current) {
    if (!common::text::is_valid_utf8((*current)->bytes)) return std::unexpected(later_changes());
    current_text = (*current)->bytes;
  }
  if (!text_matches_ref(refs.after, current_text)) return std::unexpected(later_changes());
  // The references matched, so here the file is absent, as recorded, and there is no before text
  // to write either.
  if (!*current && !before_text) {
    return std::unexpected(FileError{kNothingToRestoreText, FileErrorKind::InvalidArgument});
  }

  std::optional<std::string_view> new_text;
  if (before_text) new_text = *before_text;
  auto committed = commit_file_change(context.data_folder, *root, *components, *current, new_text, cancel);
  if (!committed) return std::unexpected(std::move(committed.error()));

  boost::json::object result;
  result.emplace("restored", path);
  return RestoreOutcome{std::move(committed->change), std::move(result), committed->cancelled_after_commit};
}

}  // namespace brackmoor::files
