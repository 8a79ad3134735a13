// Helpers shared by the update component's tests: a private temporary
// folder and small file writers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "updates/update_error.h"

namespace brackmoor::updates {

/// Lets test failures show an error by its kind and user text.
inline void PrintTo(const UpdateError& error, std::ostream* out) {
  *out << "UpdateError(" << static_cast<int>(error.kind()) << ", \"" << update_error_message(error)
       << "\")";
}

}  // namespace brackmoor::updates

namespace brackmoor::updates::testing {

namespace fs = std::filesystem;

/// A well-formed SHA-256 digest in hex.
inline const std::string kDigest(64, 'a');

/// A fresh folder under the system's temporary folder, removed with all its
/// content when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "brackmoor-updates-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

/// Writes `bytes` to `path`, creating missing parent folders.
inline void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

/// Adds or removes the owner execute bit.
inline void set_owner_executable(const fs::path& path, bool executable) {
  fs::permissions(path, fs::perms::owner_exec,
                  executable ? fs::perm_options::add : fs::perm_options::remove);
}

/// Runs `body` with the process's current folder set to `folder`, then restores it.
template <class Body>
void with_current_folder(const fs::path& folder, Body&& body) {
  const fs::path previous = fs::current_path();
  fs::current_path(folder);
  try {
    body();
  } catch (...) {
    fs::current_path(previous);
    throw;
  }
  fs::current_path(previous);
}

}  // namespace brackmoor::updates::testing
