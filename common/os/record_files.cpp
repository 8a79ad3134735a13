/*
 * Lists a folder's accepted names and reads the start of one file, each call through a descriptor
 * it opens itself and closes before returning.
 */
#include "common/os/record_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brackmoor::common::os {

std::optional<FileHead> read_file_head_at(int dir_fd, const std::string& name, std::size_t limit) {
  UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Key and bytes come from one descriptor, so a rename in between cannot pair them wrongly.
  FileHead head{.bytes = std::string(limit, '\0'), .key = object_key_of(st)};
  std::size_t filled = 0;
  while (filled < head.bytes.size()) {
    const ssize_t got = ::read(file.get(), head.bytes.data() + filled, head.bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the loop as end of file does: the bytes so far are returned.
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  head.bytes.resize(filled);
  return head;
}

std::vector<std::string> folder_names_at(int dir_fd, const NameTest& ours) {
  std::vector<std::string> names;
  UniqueFd listed(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return names;
  DIR* dir = ::fdopendir(listed.get());
  if (dir == nullptr) return names;
  // `dir` owns the descriptor now; without the release it would be closed twice.
  listed.release();
  while (const dirent* entry = ::readdir(dir)) {
    // "." and ".." reach `ours` too.
    if (ours(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace brackmoor::common::os
