// The work behind a project's private local history, run on the blocking
// pool: a page of the log, one file at a checkpoint, the differences between
// two checkpoints, and a new checkpoint of the project's source files. Also
// the bounded captures, the identity of local commits and the JSON forms of
// a commit and a changed file that the worktree actions share.
#pragma once

#include "common/async/keyed_locks.h"
#include "common/errors/core_error.h"
#include "local-git/store/commit_object.h"
#include "local-git/trees/tree_diff.h"
#include "local-git/trees/tree_files.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine::local_history_unit {

namespace bj = boost::json;
using common::CoreError;
using common::Result;

inline constexpr const char* kHistoryLockedText = "Wrenhollow is locked.";
inline constexpr const char* kUnknownHistoryActionText = "Unknown local history action.";
inline constexpr const char* kChooseCommitText = "Choose a commit.";
inline constexpr const char* kChooseFileText = "Choose a file.";
inline constexpr const char* kFileNotInCommitText = "File not found in this commit.";
inline constexpr const char* kNoCheckpointsText = "No checkpoints yet.";
inline constexpr const char* kWorktreeCaptureIncompleteText =
    "This worktree checkpoint is incomplete. Check unreadable or unsupported source files before retrying.";
inline constexpr const char* kNoInitialFilesText =
    "No source files could be read for the initial checkpoint. Check the project folder and history capture "
    "exclusions.";
inline constexpr const char* kMessageTooLongText = "Checkpoint message is too long.";
inline constexpr const char* kPartialNotice = "Partial source capture; unseen files were retained.";
inline constexpr const char* kInitialPartialNotice =
    "Initial partial source capture; only the listed files are recorded.";
inline constexpr const char* kInitialPartialParagraph =
    "Initial bounded source snapshot. Files not captured are outside this checkpoint; later partial captures "
    "preserve recorded files.";
inline constexpr const char* kDefaultCheckpointMessage = "Project checkpoint";
inline constexpr const char* kBinaryChangedText = "Binary file changed.";

/// The name and e-mail address of every local commit.
inline constexpr const char* kLocalCommitName = "Wrenhollow";
inline constexpr const char* kLocalCommitEmail = "local-history@wrenhollow.invalid";
/// Longest checkpoint message, in bytes.
inline constexpr std::size_t kMaxCheckpointMessageBytes = 4'000;

/// The bounds of one capture.
struct CaptureLimits {
  std::uint64_t file_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t seconds = 0;
  bool worktree_scan = false;  ///< walks build output too
};
/// A history checkpoint's capture; its first three are the "limits" callers are told.
inline constexpr CaptureLimits kHistoryCapture{
    .file_bytes = 1'000'000, .total_bytes = 20'000'000, .files = 3'000, .seconds = 5, .worktree_scan = false};
/// A worktree's capture.
inline constexpr CaptureLimits kWorktreeCapture{
    .file_bytes = 67'108'864, .total_bytes = 268'435'456, .files = 50'000, .seconds = 60, .worktree_scan = true};

/// What a capture took.
struct SourceCapture {
  local_git::TreeFiles files;
  bool complete = false;  ///< nothing left out but by the exclusions
};

/// Captures the folder `folder` within `limits`; never fails. A name that
/// no Git tree may hold is left out and makes the capture incomplete.
SourceCapture capture_source_files(std::string_view folder, const CaptureLimits& limits);
SourceCapture capture_history_source(std::string_view folder);
SourceCapture capture_worktree_source(std::string_view folder);

/// A local commit's identity and `message` at the current time (whole seconds, UTC).
local_git::CommitInfo local_commit_info(std::string message);

/// {"id", "parent", "title", "message", "timestamp"}.
bj::object commit_record_json(const local_git::CommitRecord& record);
/// {"path", "kind", "binary", "beforeBytes", "afterBytes"}.
bj::object path_delta_json(const local_git::PathDelta& delta);
/// {"path", "kind", "binary"}.
bj::object path_delta_brief_json(const local_git::PathDelta& delta);

/// A store failure as the user error carrying its display text.
CoreError store_error(const local_git::LocalGitError& error);

/// One action on a project's private store.
struct HistoryWorkRequest {
  std::string repository;  ///< the store folder
  std::string action;      ///< as the caller sent it
  std::string source;      ///< the folder a checkpoint captures
  bj::object args;         ///< "before", "commit", "path", "limit", "message"
  /// The worktree record of a managed checkout: its branch is worked on.
  std::optional<bj::object> checkout;
  std::shared_ptr<const services::PrivacyLock> app_lock;
  /// The held repository lock of a checkpoint, let go when the work ends.
  std::optional<common::async::KeyedLocks::Hold> repository_lock;
};

/// Runs one action ("log", "show", "diff", "checkpoint"); blocking.
Result<bj::object> run_history_work(HistoryWorkRequest request);

}  // namespace brackmoor::engine::local_history_unit
