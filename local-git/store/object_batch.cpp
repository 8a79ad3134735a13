#include "local-git/store/object_batch.h"

#include "common/crypto/crypto.h"
#include "local-git/store/loose_object.h"
#include "local-git/store/zlib_stream.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <tuple>

namespace brackmoor::local_git {

namespace batch_detail {
constexpr std::string_view kUnsupportedObjectTypeText = "unsupported Git object type";
constexpr std::string_view kObjectTooLargeText = "Git object exceeds the maximum size";
constexpr std::string_view kCompressedTooLargeText = "compressed Git object exceeds the maximum size";
constexpr std::string_view kExistingMismatchText = "existing object {} does not match its name";
constexpr std::string_view kObjectMissingText = "object {}";
constexpr std::string_view kFlushFolderStep = "flush renamed history object";
constexpr mode_t kObjectFileMode = 0600;
// Files whose writeback runs while later ones are written: enough to keep
// the disk busy, few enough to leave the process's descriptors to others.
constexpr std::size_t kWritebackWindow = 32;

// A file under the name of an object being stored must decode to this
// very object; it is never replaced either way.
std::expected<ObjectId, LocalGitError> matching_stored(std::string_view stored, const ObjectId& id,
                                                       std::string_view kind, std::string_view payload) {
  auto existing = decode_object(stored, id);
  if (!existing) return std::unexpected(existing.error());
  if (existing->kind != kind || existing->payload != payload) {
    return std::unexpected(LocalGitError::corrupt(fmt::format(fmt::runtime(kExistingMismatchText), object_id_hex(id))));
  }
  return id;
}

LocalGitError folder_flush_failed() {
  return io_error_context(kFlushFolderStep, LocalGitError::io_error(common::os::last_error()));
}
}  // namespace batch_detail

ObjectBatch::ObjectBatch(int objects_fd) : objects_fd_(objects_fd) {}

ObjectBatch::~ObjectBatch() {
  for (Pending& pending : pending_) discard_staged_file(objects_fd_, pending.staged);
}

std::expected<ObjectId, LocalGitError> ObjectBatch::add(std::string_view kind, std::string_view payload) {
  if (!is_object_kind(kind)) {
    return std::unexpected(LocalGitError::invalid_input(std::string(batch_detail::kUnsupportedObjectTypeText)));
  }
  if (payload.size() > kMaxObjectPayload) {
    return std::unexpected(LocalGitError::limit_exceeded(std::string(batch_detail::kObjectTooLargeText)));
  }
  std::string header = fmt::format("{} {}", kind, payload.size());
  header.push_back('\0');
  common::crypto::Sha1 hasher;
  hasher.update(header);
  hasher.update(payload);
  const ObjectId id{hasher.finish()};
  // The same content twice in one batch (two equal files) is one object.
  if (staged_ids_.contains(id)) return id;
  ObjectPath path = object_path(id);
  auto folder = open_directory_at(objects_fd_, path.folder, true);
  if (!folder) return std::unexpected(folder.error());
  auto existing = read_file_at(folder->get(), path.file, kMaxStoredObject);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return batch_detail::matching_stored(**existing, id, kind, payload);

  auto compressed = deflate_object(header, payload);
  if (!compressed) return std::unexpected(compressed.error());
  if (compressed->size() > kMaxStoredObject) {
    return std::unexpected(LocalGitError::limit_exceeded(std::string(batch_detail::kCompressedTooLargeText)));
  }
  auto staged = stage_file_at(objects_fd_, *compressed, batch_detail::kObjectFileMode);
  if (!staged) return std::unexpected(staged.error());
  pending_.push_back(Pending{std::move(path.folder), std::move(path.file), std::move(*staged)});
  staged_ids_.insert(id);
  if (pending_.size() - settled_ > batch_detail::kWritebackWindow) {
    if (auto settled = settle_oldest(); !settled) return std::unexpected(settled.error());
  }
  return id;
}

std::expected<void, LocalGitError> ObjectBatch::settle_oldest() {
  if (auto settled = settle_staged_file(pending_[settled_].staged); !settled) return settled;
  ++settled_;
  return {};
}

std::expected<void, LocalGitError> ObjectBatch::commit() {
  if (pending_.empty()) return {};
  if (auto flushed = flush_pending(); !flushed) return flushed;
  auto named = name_pending();
  // Named or not, none of them is pending any more: the rest were removed.
  for (Pending& pending : pending_) discard_staged_file(objects_fd_, pending.staged);
  pending_.clear();
  settled_ = 0;
  staged_ids_.clear();
  return named;
}

// One object is flushed by itself; more wait for their writeback and then
// flush the disk once for all of them.
std::expected<void, LocalGitError> ObjectBatch::flush_pending() {
  if (pending_.size() == 1 && settled_ == 0) return flush_staged_file(pending_.front().staged);
  while (settled_ < pending_.size()) {
    if (auto settled = settle_oldest(); !settled) return settled;
  }
  return flush_settled_files(objects_fd_);
}

// Folder by folder: each object renamed onto its name, then the folder
// flushed so that the names last as the contents do.
std::expected<void, LocalGitError> ObjectBatch::name_pending() {
  std::sort(pending_.begin(), pending_.end(),
            [](const Pending& a, const Pending& b) { return std::tie(a.folder, a.file) < std::tie(b.folder, b.file); });
  for (auto group = pending_.begin(); group != pending_.end();) {
    auto folder = open_directory_at(objects_fd_, group->folder, true);
    if (!folder) return std::unexpected(folder.error());
    auto end = std::find_if(group, pending_.end(), [&](const Pending& p) { return p.folder != group->folder; });
    for (auto it = group; it != end; ++it) {
      auto placed = name_staged_file(objects_fd_, it->staged, folder->get(), it->file);
      if (!placed) return std::unexpected(placed.error());
      if (*placed == PublishOutcome::Written) {
        it->staged.temp_name.clear();
      } else if (auto matched = match_taken_name(folder->get(), *it); !matched) {
        return std::unexpected(matched.error());
      }
    }
    if (::fsync(folder->get()) != 0) return std::unexpected(batch_detail::folder_flush_failed());
    group = end;
  }
  return {};
}

// Another writer (git, beside the engine) stored the object meanwhile: the
// file it made must hold what the staged file holds.
std::expected<void, LocalGitError> ObjectBatch::match_taken_name(int folder_fd, const Pending& pending) const {
  const ObjectId id = *parse_object_id(pending.folder + pending.file);
  auto missing = [&] {
    return std::unexpected(
        LocalGitError::not_found(fmt::format(fmt::runtime(batch_detail::kObjectMissingText), object_id_hex(id))));
  };
  auto ours = read_file_at(objects_fd_, pending.staged.temp_name, kMaxStoredObject);
  if (!ours) return std::unexpected(ours.error());
  if (!*ours) return missing();
  auto object = decode_object(**ours, id);
  if (!object) return std::unexpected(object.error());
  auto theirs = read_file_at(folder_fd, pending.file, kMaxStoredObject);
  if (!theirs) return std::unexpected(theirs.error());
  if (!*theirs) return missing();
  if (auto matched = batch_detail::matching_stored(**theirs, id, object->kind, object->payload); !matched) {
    return std::unexpected(matched.error());
  }
  return {};
}

void remove_abandoned_objects(int objects_fd) noexcept {
  (void)common::os::remove_unheld_files(objects_fd, is_store_temporary_name);
}

std::expected<ObjectId, LocalGitError> write_object(int objects_fd, std::string_view kind, std::string_view payload) {
  ObjectBatch batch(objects_fd);
  auto id = batch.add(kind, payload);
  if (!id) return id;
  if (auto committed = batch.commit(); !committed) return std::unexpected(committed.error());
  return id;
}

}  // namespace brackmoor::local_git
