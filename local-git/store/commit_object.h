// Commit objects: one identity written as author and committer, at most one
// parent, the message stored exactly as given.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "local-git/store/local_git_error.h"
#include "local-git/store/object_id.h"

namespace brackmoor::local_git {

/// What a new commit carries besides its tree and parent.
struct CommitInfo {
  std::string author_name;     ///< 1 to 512 bytes
  std::string author_email;    ///< 1 to 512 bytes
  std::string message;         ///< 1 to 65,536 bytes, stored exactly
  std::int64_t time = 0;       ///< whole seconds since the Unix epoch
  std::int16_t tz_offset = 0;  ///< minutes east of UTC, absolute value below 1440
};

/// A parsed author or committer line.
struct Signature {
  std::string name;            ///< the name before " <"
  std::string email;           ///< between "<" and ">"
  std::int64_t time = 0;       ///< seconds since the Unix epoch
  std::int16_t tz_offset = 0;  ///< minutes east of UTC

  bool operator==(const Signature&) const = default;
};

/// A parsed commit.
struct CommitRecord {
  ObjectId id;                    ///< the id it was read under
  ObjectId tree;                  ///< its tree
  std::optional<ObjectId> parent; ///< its one parent, if any
  Signature author;               ///< author (equal to the committer)
  std::string message;            ///< exactly as stored
  std::string summary;            ///< the message's first line without its line end
};

/// Checks the author, message and timezone of a new commit.
std::expected<void, LocalGitError> validate_commit_info(const CommitInfo& info);

/// The payload of a commit object; stored with write_object under "commit".
std::expected<std::string, LocalGitError> encode_commit(const ObjectId& tree,
                                                        const std::optional<ObjectId>& parent,
                                                        const CommitInfo& info);

/// Parses a commit payload read under `id`.
std::expected<CommitRecord, LocalGitError> parse_commit(const ObjectId& id, std::string_view payload);

/// Parses the text after "author " or "committer ".
std::expected<Signature, LocalGitError> parse_signature(std::string_view text);

}  // namespace brackmoor::local_git
