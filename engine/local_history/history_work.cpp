/*
 * Runs the log, show, diff and checkpoint actions against a local git history store and answers
 * each in JSON. A request passes the app lock check, opens the store, moves to a managed branch
 * when it names a checkout, and is then dispatched by its action name. The three reading actions
 * work from the store alone; a checkpoint first captures the source folder, compares it with the
 * head commit and writes a commit only when they differ. Failures reported by the store pass
 * through store_error, so they reach the caller as invalid-request errors with the store's own
 * text.
 */
#include "engine/local_history/history_work.h"

#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "files/diff/text_diff.h"
#include "files/history_scan/history_scan.h"
#include "local-git/repository/commits.h"
#include "local-git/repository/history_reads.h"
#include "local-git/repository/history_store.h"
#include "local-git/store/loose_object.h"
#include "local-git/trees/tree_object.h"
#include "local-git/trees/tree_paths.h"
#include "local-git/worktrees/worktrees.h"
#include "services/lock/app_lock.h"

#include <boost/json/array.hpp>

#include <chrono>
#include <utility>

namespace brackmoor::engine::local_history_unit {

namespace {

namespace lg = local_git;

constexpr std::size_t kDefaultLogPage = 30;

CoreError user_error(std::string text) { return CoreError::invalid(std::move(text)); }

// Null stands for a missing member and for one of another type alike. The pointer refers into
// `args`, which has to outlive it.
const bj::string* text_member(const bj::object& args, std::string_view name) {
  const bj::value* value = args.if_contains(name);
  return value && value->is_string() ? &value->get_string() : nullptr;
}

// A missing member, another type and the empty text mean no commit; any
// other text must be a whole object id.
Result<std::optional<lg::ObjectId>> commit_argument(const bj::object& args, std::string_view name) {
  // An empty optional is a success here, so callers test the result for an error first and the
  // optional inside it second.
  const bj::string* text = text_member(args, name);
  if (!text || text->empty()) return std::nullopt;
  auto id = lg::parse_object_id(std::string_view(*text));
  if (!id) return std::unexpected(store_error(id.error()));
  return *id;
}

// Only a JSON integer of 0 or more counts; 0 reads one commit, more than a
// full page reads a full page.
std::size_t page_size(const bj::object& args) {
  const bj::value* limit = args.if_contains("limit");
  std::uint64_t wanted = 0;
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that range, so
  // both kinds have to be read.
  if (limit && limit->is_uint64()) {
    wanted = limit->get_uint64();
  } else if (limit && limit->is_int64() && limit->get_int64() >= 0) {
    wanted = static_cast<std::uint64_t>(limit->get_int64());
  } else {
    return kDefaultLogPage;
  }
  if (wanted == 0) return 1;
  // The comparison is made in 64 bits before the cast, so a huge limit is cut to the full page
  // instead of wrapping to a small number.
  return wanted > lg::kMaxLogPage ? lg::kMaxLogPage : static_cast<std::size_t>(wanted);
}

bj::value id_or_null(const std::optional<lg::ObjectId>& id) {
  return id ? bj::value(lg::object_id_hex(*id)) : bj::value(nullptr);
}

bj::value size_or_null(const std::optional<lg::FileFacts>& facts) {
  return facts ? bj::value(facts->size) : bj::value(nullptr);
}

const char* delta_kind(lg::DeltaKind kind) {
  switch (kind) {
    case lg::DeltaKind::Added:
      return "added";
    case lg::DeltaKind::Deleted:
      return "deleted";
    case lg::DeltaKind::Modified:
      break;
  }
  return "modified";
}

Result<bj::object> read_log(const lg::LocalRepository& repository, const bj::object& args) {
  auto before = commit_argument(args, "before");
  if (!before) return std::unexpected(std::move(before.error()));
  auto page = lg::read_log_page(repository, *before, page_size(args));
  if (!page) return std::unexpected(store_error(page.error()));
  bj::array commits;
  for (const lg::CommitRecord& record : page->commits) commits.push_back(commit_record_json(record));
  bj::object answer;
  answer.emplace("commits", std::move(commits));
  // A cursor is handed out only when more commits follow. The caller passes it back as `before` to
  // read on, and null tells it to stop.
  answer.emplace("nextBefore", page->more ? id_or_null(page->cursor) : bj::value(nullptr));
  return answer;
}

Result<bj::object> show_file(const lg::LocalRepository& repository, const bj::object& args) {
  auto commit = commit_argument(args, "commit");
  if (!commit) return std::unexpected(std::move(commit.error()));
  if (!*commit) return std::unexpected(user_error(kChooseCommitText));
  // Unlike an empty commit, an empty path counts as given and goes on to the store.
  const bj::string* path = text_member(args, "path");
  if (!path) return std::unexpected(user_error(kChooseFileText));
  auto file = lg::read_file_at_commit(repository, **commit, std::string_view(*path));
  if (!file) return std::unexpected(store_error(file.error()));
  // The read has two ways to come back without a file: an error above, and here an empty optional
  // for a path the commit does not hold.
  if (!*file) return std::unexpected(user_error(kFileNotInCommitText));
  bj::object answer;
  answer.emplace("path", *path);
  answer.emplace("binary", (*file)->binary);
  // The size counts the stored bytes, also for a binary file whose content is sent as null. It can
  // differ from the length of the decoded text when invalid UTF-8 was replaced.
  answer.emplace("size", (*file)->content.size());
  answer.emplace("content", (*file)->binary ? bj::value(nullptr)
                                            : bj::value(common::text::to_valid_utf8_lossy((*file)->content)));
  return answer;
}

// No commit and a commit without the path both give an empty optional, so diff_file handles an
// added file, a deleted file and a missing earlier commit in the same way.
Result<std::optional<lg::FileAtCommit>> file_at(const lg::LocalRepository& repository,
                                                 const std::optional<lg::ObjectId>& commit, std::string_view path) {
  if (!commit) return std::nullopt;
  auto file = lg::read_file_at_commit(repository, *commit, path);
  if (!file) return std::unexpected(store_error(file.error()));
  return std::move(*file);
}

Result<bj::object> diff_file(const lg::LocalRepository& repository, const std::optional<lg::ObjectId>& before,
                             const lg::ObjectId& later, std::string_view path) {
  auto earlier_file = file_at(repository, before, path);
  if (!earlier_file) return std::unexpected(std::move(earlier_file.error()));
  auto later_file = file_at(repository, later, path);
  if (!later_file) return std::unexpected(std::move(later_file.error()));
  bj::object answer;
  // One binary side is enough to skip the text diff. This answer has no additions or deletions
  // members, so a reader has to look at `binary` before using them.
  if ((*earlier_file && (*earlier_file)->binary) || (*later_file && (*later_file)->binary)) {
    answer.emplace("binary", true);
    answer.emplace("patch", kBinaryChangedText);
    return answer;
  }
  // Keeps an absent file apart from an empty one: the first stays an empty optional, the second
  // becomes an empty text.
  const auto decoded = [](const std::optional<lg::FileAtCommit>& file) -> std::optional<std::string> {
    if (!file) return std::nullopt;
    return common::text::to_valid_utf8_lossy(file->content);
  };
  // The diff below takes views of these two strings, so they are held in locals that last through
  // the call.
  const std::optional<std::string> old_text = decoded(*earlier_file);
  const std::optional<std::string> new_text = decoded(*later_file);
  auto diff = files::diff_text_lines(path, old_text ? std::optional<std::string_view>(*old_text) : std::nullopt,
                                     new_text ? std::optional<std::string_view>(*new_text) : std::nullopt,
                                     files::CancelCheck());
  if (!diff) return std::unexpected(user_error(diff.error().message));
  answer.emplace("patch", std::move(diff->patch));
  answer.emplace("additions", diff->additions);
  answer.emplace("deletions", diff->deletions);
  answer.emplace("binary", false);
  return answer;
}

Result<bj::object> diff(const lg::LocalRepository& repository, const bj::object& args) {
  auto commit = commit_argument(args, "commit");
  if (!commit) return std::unexpected(std::move(commit.error()));
  // The head is read even when the request names a commit, so a head that cannot be read fails
  // either way. A history without any commit is an error only when no commit was named.
  auto head = lg::read_head_commit(repository);
  if (!head) return std::unexpected(store_error(head.error()));
  std::optional<lg::ObjectId> later = *commit;
  if (!later && *head) later = (*head)->id;
  if (!later) return std::unexpected(user_error(kNoCheckpointsText));
  // A missing `before` is not filled in with the parent of the later commit. For a single file the
  // earlier side is then absent, and the whole file is compared against nothing.
  auto before = commit_argument(args, "before");
  if (!before) return std::unexpected(std::move(before.error()));
  // A path, even an empty one, selects the patch of one file; without it the answer lists the
  // changed paths and holds no patch.
  if (const bj::string* path = text_member(args, "path")) {
    return diff_file(repository, *before, *later, std::string_view(*path));
  }
  auto changes = lg::diff_commits(repository, *before, *later);
  if (!changes) return std::unexpected(store_error(changes.error()));
  bj::array listed;
  for (const lg::PathDelta& delta : *changes) listed.push_back(path_delta_json(delta));
  bj::object answer;
  answer.emplace("changes", std::move(listed));
  return answer;
}

// The blob id git gives `content`.
lg::ObjectId blob_id(std::string_view content) {
  // Git hashes a header before the bytes: the type, the size in decimal and a zero byte. The
  // content "hi" is hashed as "blob 2", the zero byte, then "hi".
  common::crypto::Sha1 hasher;
  hasher.update("blob " + std::to_string(content.size()));
  // The length is given because a view built from the bare literal would stop at the zero byte and
  // be empty.
  hasher.update(std::string_view("\0", 1));
  hasher.update(content);
  return lg::ObjectId{hasher.finish()};
}

// Walks the tree `id` below `prefix`, taking off `remaining` each blob that
// matches a captured file in path, flag and id; false at the first entry
// that does not. A blob no captured file names is a mismatch for a complete
// capture, and for a partial one a file that was not seen, kept as it is.
bool tree_matches(const lg::LocalRepository& repository, const lg::ObjectId& id, const std::string& prefix,
                  const lg::TreeFiles& files, bool complete, std::size_t& remaining) {
  // An object that cannot be read or parsed counts as a mismatch rather than an error, which sends
  // the checkpoint on to create_commit.
  auto tree = lg::read_object(repository.objects_fd(), id);
  if (!tree || tree->kind != "tree") return false;
  auto entries = lg::parse_tree(tree->payload);
  if (!entries) return false;
  for (const lg::TreeEntry& entry : *entries) {
    const std::string path = prefix + entry.name;
    if (entry.mode == lg::EntryMode::Directory) {
      if (!tree_matches(repository, entry.id, path + "/", files, complete, remaining)) return false;
      continue;
    }
    auto file = files.find(path);
    if (file == files.end() && !complete) continue;
    // The order matters: the end iterator is ruled out before it is dereferenced, and hashing the
    // content comes last because it costs the most. The test for 0 keeps the unsigned count from
    // wrapping at the decrement below.
    if (file == files.end() || file->second.executable != (entry.mode == lg::EntryMode::Executable) ||
        remaining == 0 || blob_id(file->second.content) != entry.id) {
      return false;
    }
    --remaining;
  }
  return true;
}

// A capture that would leave the head's files as they are needs no commit:
// a complete one equal to them, a partial one whose every file the head
// holds as it is. Decided from the head's trees and the captured files'
// ids, without reading a blob back; anything unexpected leaves the
// decision to the commit.
bool unchanged_since(const lg::LocalRepository& repository, const lg::CommitRecord& head, const lg::TreeFiles& files,
                     bool complete) {
  // Counts the captured files not yet found in the head. If the head holds a, b and c, a partial
  // capture of an equal a and b ends at 0 and is unchanged, with c skipped. Adding a new file d to
  // that capture leaves 1, so a commit is needed.
  std::size_t remaining = files.size();
  return tree_matches(repository, head.tree, "", files, complete, remaining) && remaining == 0;
}

// What a capture turns into for the commit. The notice goes into the answer for the caller, while
// `initial_partial` makes checkpoint add a paragraph to the commit message itself.
struct CheckpointInput {
  lg::SnapshotInput snapshot;
  std::string notice;
  bool initial_partial = false;
};

Result<CheckpointInput> checkpoint_input(SourceCapture capture, bool has_head) {
  if (capture.complete) {
    return CheckpointInput{
        .snapshot = {.value = lg::SnapshotInput::Complete{.files = std::move(capture.files), .incomplete = false}},
        .notice = "",
        .initial_partial = false};
  }
  // A file missing from a partial capture may only have been unreadable, so the change set holds
  // upserts alone and never records a deletion.
  if (has_head) {
    lg::SnapshotInput::ChangeSet changes;
    changes.entries.reserve(capture.files.size());
    for (auto& [path, file] : capture.files) {
      changes.entries.push_back(lg::ChangeSetEntry{.change = lg::ChangeSetEntry::Upsert{
                                                       .path = path, .content = std::move(file.content),
                                                       .executable = file.executable}});
    }
    return CheckpointInput{.snapshot = {.value = std::move(changes)}, .notice = kPartialNotice, .initial_partial = false};
  }
  // Without a head there is nothing to lay a partial capture over, so it becomes the first
  // snapshot by itself and must hold at least one file. A complete capture of an empty folder has
  // already returned above.
  if (capture.files.empty()) return std::unexpected(user_error(kNoInitialFilesText));
  return CheckpointInput{.snapshot = {.value = lg::SnapshotInput::PartialCapture{.files = std::move(capture.files)}},
                         .notice = kInitialPartialNotice,
                         .initial_partial = true};
}

Result<bj::object> checkpoint(const lg::LocalRepository& repository, const HistoryWorkRequest& request) {
  const bool in_checkout = request.checkout.has_value();
  SourceCapture capture = in_checkout ? capture_worktree_source(request.source) : capture_history_source(request.source);
  // A checkout accepts only a complete capture, so the partial cases of checkpoint_input arise
  // only for the history source.
  if (in_checkout && !capture.complete) return std::unexpected(user_error(kWorktreeCaptureIncompleteText));
  const bool complete = capture.complete;
  auto head = lg::read_head_commit(repository);
  if (!head) return std::unexpected(store_error(head.error()));
  // Has to be decided before the next statement, which moves the captured files away.
  const bool unchanged = *head && unchanged_since(repository, **head, capture.files, complete);
  auto input = checkpoint_input(std::move(capture), head->has_value());
  if (!input) return std::unexpected(std::move(input.error()));
  // Checked again because the lock may have been engaged while the files were being captured; past
  // this point a commit can be written.
  if (services::is_app_locked(*request.app_lock)) return std::unexpected(user_error(kHistoryLockedText));
  // The default message stands in only for a missing or non-text member; an empty text is taken as
  // given.
  const bj::string* given = text_member(request.args, "message");
  std::string message = given ? std::string(*given) : std::string(kDefaultCheckpointMessage);
  // The limit applies to the caller's text in bytes; the paragraph for a partial first checkpoint
  // is added after it.
  if (message.size() > kMaxCheckpointMessageBytes) return std::unexpected(user_error(kMessageTooLongText));
  if (input->initial_partial) message += std::string("\n\n") + kInitialPartialParagraph;
  const lg::CommitInfo info = local_commit_info(std::move(message));
  lg::CommitOutcome outcome;
  if (unchanged) {
    // Creates nothing, but lets a message the store would refuse fail here too, whether or not any
    // file changed. `outcome` keeps its defaults, so the answer has a null commit.
    if (auto valid = lg::validate_commit_info(info); !valid) return std::unexpected(store_error(valid.error()));
  } else {
    auto made = lg::create_commit(repository, input->snapshot, info);
    if (!made) return std::unexpected(store_error(made.error()));
    outcome = std::move(*made);
  }
  // Also runs when no commit was needed.
  if (in_checkout) {
    if (auto refreshed = lg::refresh_worktree_index(repository); !refreshed) {
      return std::unexpected(store_error(refreshed.error()));
    }
  }
  bj::object answer;
  answer.emplace("commit", outcome.commit ? bj::value(commit_record_json(*outcome.commit)) : bj::value(nullptr));
  answer.emplace("complete", complete);
  answer.emplace("changedFiles", outcome.changes.size());
  answer.emplace("notice", input->notice);
  return answer;
}

// Names are matched exactly. The checkpoint gets the whole request because it also needs the
// source folder, the checkout and the app lock; the reading actions need only the arguments.
Result<bj::object> dispatch(const lg::LocalRepository& repository, const HistoryWorkRequest& request) {
  if (request.action == "log") return read_log(repository, request.args);
  if (request.action == "show") return show_file(repository, request.args);
  if (request.action == "diff") return diff(repository, request.args);
  if (request.action == "checkpoint") return checkpoint(repository, request);
  return std::unexpected(user_error(kUnknownHistoryActionText));
}

}  // namespace

// `complete` must be true only if no file was left out, since checkpoint_input then hands the
// files over as the full snapshot.
SourceCapture capture_source_files(std::string_view folder, const CaptureLimits& limits) {
  const files::ScanLimits scan{.max_file_bytes = limits.file_bytes,
                               .max_total_bytes = limits.total_bytes,
                               .max_files = limits.files,
                               .max_seconds = limits.seconds,
                               .include_build_output = limits.worktree_scan};
  files::ScanResult scanned = files::scan_history_tree(folder, scan);
  SourceCapture capture{.files = {}, .complete = scanned.complete};
  for (auto& [path, file] : scanned.files) {
    // A name no tree can hold (a control character, a "\", a drive prefix,
    // a path too long) is left out as an unreadable file would be.
    if (!lg::validate_relative_path(path)) {
      // One skipped name makes the whole capture partial: a history checkpoint then falls back to
      // upserts, and a checkout's checkpoint is refused.
      capture.complete = false;
      continue;
    }
    // The end position is only a hint for speed; a path that arrives out of order still lands in
    // its sorted place.
    capture.files.emplace_hint(capture.files.end(), path,
                               lg::TreeFile{.content = std::move(file.content), .executable = file.executable});
  }
  return capture;
}

SourceCapture capture_history_source(std::string_view folder) { return capture_source_files(folder, kHistoryCapture); }

SourceCapture capture_worktree_source(std::string_view folder) {
  return capture_source_files(folder, kWorktreeCapture);
}

// The author is a fixed local identity rather than one read from git configuration. The time is in
// whole seconds since the Unix epoch, and the zero offset records it as UTC.
lg::CommitInfo local_commit_info(std::string message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return lg::CommitInfo{.author_name = kLocalCommitName,
                        .author_email = kLocalCommitEmail,
                        .message = std::move(message),
                        .time = std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                        .tz_offset = 0};
}

bj::object commit_record_json(const lg::CommitRecord& record) {
  bj::object json;
  json.emplace("id", lg::object_id_hex(record.id));
  json.emplace("parent", id_or_null(record.parent));
  json.emplace("title", record.summary);
  json.emplace("message", record.message);
  json.emplace("timestamp", record.author.time);
  return json;
}

// A side without file facts is written as null, not 0, so a file that is absent stays distinct
// from an empty one, whose size is 0.
bj::object path_delta_json(const lg::PathDelta& delta) {
  bj::object json = path_delta_brief_json(delta);
  json.emplace("beforeBytes", size_or_null(delta.before));
  json.emplace("afterBytes", size_or_null(delta.after));
  return json;
}

bj::object path_delta_brief_json(const lg::PathDelta& delta) {
  bj::object json;
  json.emplace("path", delta.path);
  json.emplace("kind", delta_kind(delta.kind));
  json.emplace("binary", delta.binary);
  return json;
}

CoreError store_error(const lg::LocalGitError& error) { return user_error(error.display()); }

Result<bj::object> run_history_work(HistoryWorkRequest request) {
  // Comes before the store is opened, so a locked app reads no history at all.
  if (services::is_app_locked(*request.app_lock)) return std::unexpected(user_error(kHistoryLockedText));
  auto repository = lg::open_history_store(request.repository);
  if (!repository) return std::unexpected(store_error(repository.error()));
  // The branch's handle replaces the store's, so every action dispatched below works on that
  // branch. A checkout without a branch text passes an empty name and leaves the answer to
  // open_managed_branch.
  if (request.checkout) {
    const bj::string* branch = text_member(*request.checkout, "branch");
    auto managed = lg::open_managed_branch(*repository, branch ? std::string_view(*branch) : std::string_view(),
                                           std::nullopt);
    if (!managed) return std::unexpected(store_error(managed.error()));
    *repository = std::move(*managed);
  }
  return dispatch(*repository, request);
}

}  // namespace brackmoor::engine::local_history_unit
