// The record files of a store's folder as a sweep reads them: the names the
// folder lists, and the first bytes of one file with which file it was, so
// that only the file that was read is removed later (remove_if_key).
#pragma once

#include "common/os/owned_file.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::common::os {

/// The first bytes of a regular file, and which file it was.
struct FileHead {
  std::string bytes;
  ObjectKey key;
};

/// At most `limit` bytes from the start of the file `name` of the folder
/// `dir_fd`, opened never through a link (and without waiting on a pipe);
/// none when it is not a regular file or cannot be opened. Blocking.
std::optional<FileHead> read_file_head_at(int dir_fd, const std::string& name, std::size_t limit);

/// The names of the folder `dir_fd` that `ours` accepts, in listing order,
/// read through a description of its own (the caller's keeps its place).
/// None listed when the folder cannot be listed. Blocking.
std::vector<std::string> folder_names_at(int dir_fd, const NameTest& ours);

}  // namespace brackmoor::common::os
