#include "files/commit/commit_file_change.h"

#include "common/os/files.h"
#include "files/diff/text_diff.h"
#include "files/paths/temp_file.h"
#include "files/saved_changes/change_blob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

namespace brackmoor::files {

namespace commit_detail {

using common::os::last_error;

FileError changed_during_preparation() {
  return {kChangedDuringPreparationText, FileErrorKind::ChangedUnderneath};
}

/// Removes the temporary file on every way out, unless it was put in place.
class TempFileGuard {
 public:
  TempFileGuard(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  /// The file now lives under the target's name; nothing to remove.
  void placed() { name_.clear(); }

 private:
  int dir_fd_;
  std::string name_;
};

std::expected<void, FileError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(describe_io_error(last_error()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

/// The target as it is now must be the file `old_state` was read from: the
/// same identity, a single link.
std::expected<void, FileError> check_same_target(int dir_fd, std::string_view name,
                                                 const ExistingTarget& old_state) {
  auto target = open_existing_target(dir_fd, name, false);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target || (*target)->identity != old_state.identity) return std::unexpected(changed_during_preparation());
  return check_single_link((*target)->fd.get());
}

/// Fills the temporary file, checks that the target is still the one read,
/// and flushes the new content to the disk. A replacement keeps the old
/// file's permission bits.
std::expected<void, FileError> write_temp_content(int temp_fd, std::string_view new_text,
                                                   const std::optional<ExistingTarget>& old_state, int dir_fd,
                                                   std::string_view name) {
  if (auto written = write_all(temp_fd, new_text); !written) return written;
  if (old_state) {
    if (::fchmod(temp_fd, old_state->mode) != 0) return std::unexpected(describe_io_error(last_error()));
    if (auto same = check_same_target(dir_fd, name, *old_state); !same) return same;
  }
  if (::fsync(temp_fd) != 0) return std::unexpected(describe_io_error(last_error()));
  return {};
}

/// Right before the change is put in place: the file under the name must
/// still be exactly what the caller read, or still be missing.
std::expected<void, FileError> check_unchanged(const CancelCheck& cancel, int dir_fd, std::string_view name,
                                               const std::optional<ExistingTarget>& old_state) {
  auto target = open_existing_target(dir_fd, name, false);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) {
    if (old_state) return std::unexpected(changed_during_preparation());
    return {};
  }
  const TargetFile& current = **target;
  if (!old_state || current.size > kExistingTargetLimit || current.identity != old_state->identity) {
    return std::unexpected(changed_during_preparation());
  }
  if (auto single = check_single_link(current.fd.get()); !single) return single;
  auto bytes = read_limited(current.fd.get(), kExistingTargetLimit, changed_during_preparation(), cancel);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) != old_state->bytes) {
    return std::unexpected(changed_during_preparation());
  }
  return {};
}

/// Replaces `target` by `temp` in one rename, then makes the folder's entry
/// durable. A refusal of the file system (an immutable or append-only file,
/// a sticky folder) is the replacement refusal.
std::expected<void, FileError> replace_file_write_through(int dir_fd, std::string_view target, std::string_view temp) {
  const std::string from(temp);
  const std::string to(target);
  if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) {
    if (errno == EPERM || errno == EACCES) {
      return std::unexpected(FileError{kReplacementRefusedText, FileErrorKind::ReplacementRefused});
    }
    return std::unexpected(describe_io_error(last_error()));
  }
  // The new content itself was flushed before the rename; a failure to flush
  // the folder entry does not undo the replacement.
  ::fsync(dir_fd);
  return {};
}

/// A new file where hard links cannot be made: renamed into place, but never
/// over a file that appeared under the name meanwhile.
std::expected<void, FileError> place_new_file(int dir_fd, std::string_view target, std::string_view temp) {
  const std::string from(temp);
  const std::string to(target);
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return std::unexpected(changed_during_preparation());
    return std::unexpected(describe_io_error(last_error()));
  }
  ::fsync(dir_fd);
  return {};
}

std::expected<void, FileError> replace_target(const CancelCheck& cancel, int dir_fd, std::string_view name,
                                              const std::optional<ExistingTarget>& old_state,
                                              TempFileGuard* temp) {
  if (auto stop = check_cancelled(cancel); !stop) return stop;
  if (auto unchanged = check_unchanged(cancel, dir_fd, name, old_state); !unchanged) return unchanged;

  if (temp == nullptr) {
    const std::string target(name);
    if (::unlinkat(dir_fd, target.c_str(), 0) != 0) return std::unexpected(describe_io_error(last_error()));
    ::fsync(dir_fd);
    return {};
  }
  if (old_state) {
    if (auto replaced = replace_file_write_through(dir_fd, name, temp->name()); !replaced) return replaced;
    temp->placed();
    return {};
  }
  const LinkOutcome linked = link_new_file(dir_fd, temp->name(), name);
  switch (linked.kind) {
    case LinkOutcome::Kind::Linked:
      temp->placed();
      return {};
    case LinkOutcome::Kind::AlreadyExists:
      return std::unexpected(changed_during_preparation());
    case LinkOutcome::Kind::NotLinked:
      break;
  }
  if (auto placed = place_new_file(dir_fd, name, temp->name()); !placed) return placed;
  temp->placed();
  return {};
}

/// Saves the change's texts, old first, then new, then the patch.
std::expected<ChangeRefs, FileError> save_change_texts(const std::filesystem::path& store,
                                                       const std::optional<ExistingTarget>& old_state,
                                                       std::optional<std::string_view> new_text,
                                                       std::string_view patch) {
  ChangeRefs refs;
  if (old_state) {
    auto saved = save_change_blob(store, old_state->bytes);
    if (!saved) return std::unexpected(std::move(saved.error()));
    refs.before = std::move(*saved);
  }
  if (new_text) {
    auto saved = save_change_blob(store, *new_text);
    if (!saved) return std::unexpected(std::move(saved.error()));
    refs.after = std::move(*saved);
  }
  auto saved = save_change_blob(store, patch);
  if (!saved) return std::unexpected(std::move(saved.error()));
  refs.patch = std::move(*saved);
  return refs;
}

}  // namespace commit_detail

std::expected<CommittedChange, FileError> commit_file_change(const std::filesystem::path& data_folder,
                                                             const std::filesystem::path& project_root,
                                                             const RelativePath& components,
                                                             const std::optional<ExistingTarget>& old_state,
                                                             std::optional<std::string_view> new_text,
                                                             const CancelCheck& cancel) {
  using namespace commit_detail;
  const std::string display_path = join_components(components);
  const std::string_view name = components.back();

  std::optional<std::string_view> old_text;
  if (old_state) old_text = old_state->bytes;
  auto diff = diff_text_lines(display_path, old_text, new_text, cancel);
  if (!diff) return std::unexpected(std::move(diff.error()));

  if (auto stop = check_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));
  auto refs = save_change_texts(data_folder / kSavedChangesFolder, old_state, new_text, diff->patch);
  if (!refs) return std::unexpected(std::move(refs.error()));
  if (auto stop = check_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));

  auto dir = open_parent_directory(project_root, components, new_text.has_value());
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return std::unexpected(changed_during_preparation());
  const int dir_fd = (*dir)->get();

  std::optional<TempFileGuard> temp;
  if (new_text) {
    auto created = create_temp_file(dir_fd, name);
    if (!created) return std::unexpected(std::move(created.error()));
    temp.emplace(dir_fd, created->name);
    auto written = write_temp_content(created->fd.get(), *new_text, old_state, dir_fd, name);
    created->fd.reset();
    if (!written) return std::unexpected(std::move(written.error()));
  }
  if (auto replaced = replace_target(cancel, dir_fd, name, old_state, temp ? &*temp : nullptr); !replaced) {
    return std::unexpected(std::move(replaced.error()));
  }

  CommittedChange committed;
  committed.change.path = display_path;
  committed.change.refs = std::move(*refs);
  committed.change.additions = diff->additions;
  committed.change.deletions = diff->deletions;
  committed.change.status = !old_state ? ChangeStatus::Added : !new_text ? ChangeStatus::Deleted : ChangeStatus::Modified;
  committed.cancelled_after_commit = cancel && cancel();
  return committed;
}

}  // namespace brackmoor::files
