// One recorded file change and where its texts lie in the saved-changes
// store: the record that the file tools show, command jobs list and restore
// takes back.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::files {

/// The saved-changes references of one change; each is a blob reference or absent.
struct ChangeRefs {
  std::optional<std::string> before;  ///< the text before the change; absent when the change created the file
  std::optional<std::string> after;   ///< the text after it; absent when the change deleted the file
  std::optional<std::string> patch;   ///< the unified patch from before to after

  friend bool operator==(const ChangeRefs&, const ChangeRefs&) = default;
};

/// What happened to the file; the values are the stored one-byte codes.
enum class ChangeStatus : std::uint8_t { Added = 0, Modified = 1, Deleted = 2 };

/// "added", "modified" or "deleted".
std::string_view change_status_text(ChangeStatus status);

/// One changed file.
struct FileChange {
  std::string path;  ///< relative to the project folder, components joined with "/"
  ChangeRefs refs;   ///< where its texts are stored
  std::uint64_t additions = 0;  ///< lines added by the patch
  std::uint64_t deletions = 0;  ///< lines removed by the patch
  ChangeStatus status = ChangeStatus::Modified;  ///< added, modified or deleted

  friend bool operator==(const FileChange&, const FileChange&) = default;
};

/// {"path", "status", "additions", "deletions", "beforeRef", "afterRef",
/// "patchRef"} in that order; an absent reference is written as null.
boost::json::object serialize_file_change(const FileChange& change);

/// Reads the object `serialize_file_change` writes: "path" a text, "status"
/// one of the three texts, the counts unsigned integers; a reference that is
/// missing or null is absent, one of another type makes the record
/// unreadable. Extra members are ignored. None when unreadable.
std::optional<FileChange> parse_file_change(const boost::json::value& value);

}  // namespace brackmoor::files
