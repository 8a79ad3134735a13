// One folder's entry names, read from a folder opened without following a
// link, so a folder swapped for a link between a look and the listing is
// never listed through it.
#pragma once

#include <dirent.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "updates/update_error.h"

namespace brackmoor::updates {

/// An open folder, read name by name ("." and ".." left out).
class FolderListing {
 public:
  /// Opens `folder` (O_DIRECTORY|O_NOFOLLOW); a link or a failure is Io.
  static std::expected<FolderListing, UpdateError> open(const std::filesystem::path& folder);

  /// The next name in the file system's order, none at the end.
  std::expected<std::optional<std::string>, UpdateError> next_name();

 private:
  struct Closer {
    void operator()(DIR* stream) const { ::closedir(stream); }
  };
  explicit FolderListing(DIR* stream) : stream_(stream) {}
  std::unique_ptr<DIR, Closer> stream_;
};

}  // namespace brackmoor::updates
