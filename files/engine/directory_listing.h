// Reading one folder's entries for the file tools: names as the file system
// gives them and each entry's own type, never following a link.
#pragma once

#include "common/os/files.h"
#include "files/access/file_error.h"

#include <dirent.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::files {

/// What an entry is by its own attributes.
enum class EntryType { File, Directory, Link };

/// One folder entry.
struct DirectoryEntry {
  std::string name;                          ///< the raw name bytes
  std::expected<EntryType, FileError> type;  ///< an error when the entry could not be looked at
};

/// An open folder, read entry by entry ("." and ".." left out).
class DirectoryListing {
 public:
  /// Takes over an opened folder.
  static std::expected<DirectoryListing, FileError> open(common::os::UniqueFd folder);

  /// The next entry, none at the end; a failure of the folder's stream
  /// goes through describe_io_error.
  std::expected<std::optional<DirectoryEntry>, FileError> next();

 private:
  struct Closer {
    void operator()(DIR* stream) const { ::closedir(stream); }
  };
  explicit DirectoryListing(DIR* stream) : stream_(stream) {}
  std::unique_ptr<DIR, Closer> stream_;
};

/// The names the tools never list or search, whatever their type.
bool is_skipped_entry_name(std::string_view name);

}  // namespace brackmoor::files
