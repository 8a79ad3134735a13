/*
 * Carries out both writing tools in the same steps: check the arguments, take the project's write
 * lock, read the target, test it, then pass old and new text to commit_file_change. Arguments come
 * before the lock, so a malformed request does not wait for another writer. A failing step returns
 * its FileError at once, and the lock is held by a local of the tool function until that function
 * returns.
 */
#include "files/engine/writing_tools.h"

#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "files/commit/commit_file_change.h"
#include "files/engine/edit_text.h"
#include "files/paths/relative_path.h"
#include "files/paths/write_lock.h"
#include "files/paths/write_target.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::files {

namespace {

namespace bj = boost::json;

/// The path argument of a writing tool: a text naming a file.
std::expected<std::pair<std::string_view, RelativePath>, FileError> written_path(const bj::object& arguments) {
  // A missing path and one that is not a text get the same refusal; an empty text goes on to
  // parse_file_path, which has its own.
  const bj::value* path = arguments.if_contains("path");
  if (path == nullptr || !path->is_string()) {
    return std::unexpected(FileError{kUseRelativePathText, FileErrorKind::PathRefused});
  }
  auto components = parse_file_path(path->get_string());
  if (!components) return std::unexpected(std::move(components.error()));
  // The view points into the caller's arguments, which must outlive it: the tools still use it for
  // the result after the commit.
  return std::pair{std::string_view(path->get_string()), std::move(*components)};
}

/// Takes the project's write lock, then reads the target as it is now:
/// none when it or its folder does not exist.
struct LockedTarget {
  // The lock lasts as long as this struct, so it must stay alive until the commit is done.
  ProjectWriteGuard guard;
  std::optional<ExistingTarget> existing;
};

// The caller supplies over_limit_text because the two tools word the refusal of a too large target
// differently.
std::expected<LockedTarget, FileError> lock_and_read_target(const std::filesystem::path& root,
                                                            const RelativePath& components,
                                                            std::string_view over_limit_text,
                                                            const CancelCheck& cancel) {
  // The lock has to come before the read. Otherwise another writer could change the file in
  // between, and the commit would be given an outdated old text.
  auto guard = lock_project_writes(root, cancel);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The wait for the lock may have been long, so a cancellation is looked for once more before the
  // target is touched.
  if (auto stop = check_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));
  auto folder = open_parent_directory(root, components, false);
  // A missing folder is no error at this point; it ends as an empty `existing`, which write_file
  // takes as a new file and edit_file refuses.
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto existing = read_existing_target(*folder, components.back(), over_limit_text, cancel);
  if (!existing) return std::unexpected(std::move(existing.error()));
  return LockedTarget{std::move(*guard), std::move(*existing)};
}

// A cancellation that arrives after the commit does not turn the call into an error: the change
// stands, and the flag travels beside the result.
FileToolOutput committed_output(CommittedChange committed, bj::object result) {
  return {std::move(committed.change), bj::value(std::move(result)), committed.cancelled_after_commit};
}

}  // namespace

std::expected<FileToolOutput, FileError> write_file_tool(const std::filesystem::path& data_folder,
                                                         const std::filesystem::path& root,
                                                         const bj::object& arguments, const CancelCheck& cancel) {
  // When content and path are both wrong, the caller hears about the content.
  auto content = write_content_argument(arguments);
  if (!content) return std::unexpected(std::move(content.error()));
  auto path = written_path(arguments);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto& [path_text, components] = *path;

  auto target = lock_and_read_target(root, components, kExistingTooLargeForWriteText, cancel);
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->existing && !common::text::is_valid_utf8(target->existing->bytes)) {
    return std::unexpected(FileError{kExistingNotUtf8ForWriteText, FileErrorKind::NotUtf8});
  }

  auto committed = commit_file_change(data_folder, root, components, target->existing, *content, cancel);
  if (!committed) return std::unexpected(std::move(committed.error()));
  bj::object result;
  result["written"] = path_text;
  result["bytes"] = static_cast<std::uint64_t>(content->size());
  return committed_output(std::move(*committed), std::move(result));
}

std::expected<FileToolOutput, FileError> edit_file_tool(const std::filesystem::path& data_folder,
                                                        const std::filesystem::path& root,
                                                        const bj::object& arguments, const CancelCheck& cancel) {
  auto request = edit_request_argument(arguments);
  if (!request) return std::unexpected(std::move(request.error()));
  auto path = written_path(arguments);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto& [path_text, components] = *path;

  auto target = lock_and_read_target(root, components, kTooLargeForEditText, cancel);
  if (!target) return std::unexpected(std::move(target.error()));
  // Unlike write_file, an edit has nothing to start from without an existing file.
  if (!target->existing) return std::unexpected(FileError{kEditTargetMissingText, FileErrorKind::NotFound});
  const std::string& old_text = target->existing->bytes;
  // Compared as written: only the lower-case digest the tools report matches.
  if (request->expected_sha256 && common::crypto::sha256_hex(old_text) != *request->expected_sha256) {
    return std::unexpected(FileError{kChangedSinceReadText, FileErrorKind::ChangedUnderneath});
  }
  // Comes after the digest, so a file that has meanwhile turned into something other than text is
  // reported as changed when the caller gave a digest.
  if (!common::text::is_valid_utf8(old_text)) {
    return std::unexpected(FileError{kNotUtf8ForEditText, FileErrorKind::NotUtf8});
  }
  // The search runs on the bytes read under the lock, the same ones the commit receives as the old
  // text.
  auto new_text = replace_exactly_once(old_text, request->old_text, request->new_text);
  if (!new_text) return std::unexpected(std::move(new_text.error()));

  auto committed = commit_file_change(data_folder, root, components, target->existing, *new_text, cancel);
  if (!committed) return std::unexpected(std::move(committed.error()));
  bj::object result;
  result["edited"] = path_text;
  // Computed like the digest checked above, so the caller can send it as expected_sha256 with the
  // next edit without reading the file again.
  result["sha256"] = common::crypto::sha256_hex(*new_text);
  return committed_output(std::move(*committed), std::move(result));
}

}  // namespace brackmoor::files
