#include "browser-controller/launch/profile_sweep.h"

#include "browser-controller/launch/profile_folder.h"
#include "browser-controller/launch/profile_root.h"
#include "browser-controller/launch/remove_tree.h"
#include "common/text/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace brackmoor::browser {

namespace {

bool is_stale_profile_name(const std::string& name) {
  return name.starts_with(kProfileFolderPrefix) && common::text::is_valid_utf8(name);
}

// The names to sweep, read in full before anything is removed.
std::vector<std::string> stale_profile_names(int root_fd) {
  std::vector<std::string> names;
  // The listing owns a descriptor of its own, so the root stays open.
  const int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (is_stale_profile_name(name)) names.push_back(std::move(name));
  }
  ::closedir(listing);
  return names;
}

}  // namespace

void sweep_stale_profiles(const std::filesystem::path& root) {
  auto opened = open_private_profile_root(root, false);
  if (!opened) return;
  for (const std::string& name : stale_profile_names(opened->fd.get())) {
    // A file or a link of that name is not a profile: left as it is.
    (void)remove_tree_at(opened->fd.get(), name, NonFolderEntry::Keep);
  }
}

}  // namespace brackmoor::browser
