/*
 * Creates commits and managed branches by storing objects first and moving the branch ref last. A
 * commit goes from the parent's files through the resolved snapshot to a tree, a commit object and
 * finally the ref, so a failure before that last step leaves the branch where it was. Both writers
 * take the writer lock before they read the head, and hand the ref write the value they read,
 * which lets it detect a git writer that moved the branch in between.
 */
#include "local-git/repository/commits.h"

#include "local-git/repository/branch_refs.h"
#include "local-git/repository/history_reads.h"
#include "local-git/repository/writer_lock.h"
#include "local-git/store/loose_object.h"
#include "local-git/store/object_batch.h"

namespace brackmoor::local_git {

namespace commits_detail {
constexpr std::string_view kInvalidManagedBranchText = "invalid managed branch name";
constexpr std::string_view kCommitObjectKind = "commit";
}  // namespace commits_detail

std::expected<CommitOutcome, LocalGitError> create_commit(const LocalRepository& repository,
                                                          const SnapshotInput& snapshot, const CommitInfo& info) {
  using namespace commits_detail;
  // Taken before the head is read, so that another holder of this lock cannot move the branch
  // between that read and the ref write below.
  auto lock = lock_writer(repository);
  if (!lock) return std::unexpected(lock.error());
  if (auto valid = validate_commit_info(info); !valid) return std::unexpected(valid.error());
  auto parent = resolve_branch_head(repository);
  if (!parent) return std::unexpected(parent.error());
  // Stays empty for a branch without commits, so the first commit is compared with an empty file
  // set.
  TreeFiles parent_files;
  std::optional<CommitRecord> parent_commit;
  if (*parent) {
    auto commit = read_commit(repository, **parent);
    if (!commit) return std::unexpected(commit.error());
    auto files = read_tree_files(repository.objects_fd(), commit->tree);
    if (!files) return std::unexpected(files.error());
    parent_commit = std::move(*commit);
    parent_files = std::move(*files);
  }
  // The flag tells a branch without commits from one whose parent has an empty tree; the file set
  // alone looks the same in both cases.
  auto files = resolve_snapshot(snapshot, parent->has_value(), parent_files);
  if (!files) return std::unexpected(files.error());
  CommitOutcome outcome;
  outcome.changes = diff_tree_files(parent_files, *files);
  // The blobs, the trees and the commit are made durable together, before
  // the ref names the commit.
  ObjectBatch batch(repository.objects_fd());
  auto tree = write_tree_files(batch, *files);
  if (!tree) return std::unexpected(tree.error());
  // Equal tree ids mean equal content, so no commit is made, the ref is not touched and the
  // outcome is empty. A first commit has no parent commit to compare with and skips this exit,
  // whatever its tree is.
  if (parent_commit && parent_commit->tree == *tree) {
    if (auto committed = batch.commit(); !committed) return std::unexpected(committed.error());
    return CommitOutcome{};
  }

  auto payload = encode_commit(*tree, *parent, info);
  if (!payload) return std::unexpected(payload.error());
  auto id = batch.add(kCommitObjectKind, *payload);
  if (!id) return std::unexpected(id.error());
  if (auto committed = batch.commit(); !committed) return std::unexpected(committed.error());
  // The record is parsed from the very bytes that were stored, and before the ref moves, so a
  // parse failure cannot leave the branch on a commit the caller was told had failed.
  auto record = parse_commit(*id, *payload);
  if (!record) return std::unexpected(record.error());
  std::optional<std::string> previous;
  // The ref is expected to hold the parent's id line; for a first commit it stays none, meaning
  // the ref must still be absent.
  if (*parent) previous = object_id_line(**parent);
  if (auto written = write_branch_ref(repository, object_id_line(*id), previous); !written) {
    return std::unexpected(written.error());
  }
  outcome.commit = std::move(*record);
  return outcome;
}

std::expected<LocalRepository, LocalGitError> open_managed_branch(const LocalRepository& repository,
                                                                  std::string_view name,
                                                                  const std::optional<ObjectId>& base) {
  using namespace commits_detail;
  // Checked before the lock is taken and before the name is used to form a ref path.
  if (!is_managed_branch_name(name)) {
    return std::unexpected(LocalGitError::unsupported(std::string(kInvalidManagedBranchText)));
  }
  auto lock = lock_writer(repository);
  if (!lock) return std::unexpected(lock.error());
  LocalRepository branch = repository.on_branch(std::string(name));
  auto head = resolve_branch_head(branch);
  if (!head) return std::unexpected(head.error());
  // An existing branch wins and the base is ignored. Without a base nothing is written either: the
  // ref first appears with the first commit.
  if (*head || !base) return branch;
  // Proves that the base can be read and is a commit before a ref names it; the id of a tree, for
  // example, is refused here.
  if (auto commit = read_commit(branch, *base); !commit) return std::unexpected(commit.error());
  if (auto written = write_branch_ref(branch, object_id_line(*base), std::nullopt); !written) {
    return std::unexpected(written.error());
  }
  return branch;
}

}  // namespace brackmoor::local_git
