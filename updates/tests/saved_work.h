// Saved work as a data folder holds it, and diff(1) as the judge of whether
// two folders hold the same files.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "release_tool.h"
#include "test_support.h"

namespace brackmoor::updates::testing {

/// Fills `data` with app-owned entries of every shape: plain files, a
/// database triple with an empty "-wal", a nested folder, one file of the
/// "cloud-storage" pair, pets, and a name the backup does not cover.
inline void fill_saved_work(const fs::path& data) {
  write_file(data / "workspace.json", "{\"chats\":[1,2,3]}");
  write_file(data / "settings.json", "{\"selectedId\":\"cat\"}");
  write_file(data / "project-work.sqlite", std::string(4096, 'p'));
  write_file(data / "project-work.sqlite-wal", "");
  write_file(data / "project-work.sqlite-shm", std::string(100, 's'));
  write_file(data / "local-history/objects/ab/cdef", std::string("blob 4\0abcd", 11));
  write_file(data / "local-history/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(data / "local-history/refs/empty");
  write_file(data / "cloud-storage/links.json", "[]");
  write_file(data / "pets/index.json", "{\"pets\":[]}");
  write_file(data / "Local State/prefs", "x");
  write_file(data / "not-app-owned.txt", "left alone");
}

/// True when `diff -r` finds no difference between the two folders,
/// leaving out the update storage.
inline bool same_tree(const fs::path& a, const fs::path& b) {
  return run_quiet({"diff", "-r", "--no-dereference", "-x", "code-updates", a.string(),
                    b.string()}) == 0;
}

/// A copy of `from` at `to`, for comparing later.
inline void copy_tree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(to / "code-updates");
}

/// The permission bits of a file or folder.
inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace brackmoor::updates::testing
