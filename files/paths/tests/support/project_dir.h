// A scratch project for file-layer tests: a "project" folder and an
// "outside" folder beside it in one fresh temporary folder, with helpers to
// make files, folders, links and FIFOs in them.
#pragma once

#include "common/os/tests/temp_dir.h"
#include "files/access/file_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::files::testing {

class ProjectDir {
 public:
  ProjectDir() {
    std::filesystem::create_directory(project());
    std::filesystem::create_directory(outside());
  }

  /// The project folder (already canonical: mkdtemp's path has no links here).
  std::filesystem::path project() const { return std::filesystem::canonical(scratch_.path()) / "project"; }
  /// A folder beside the project, outside it.
  std::filesystem::path outside() const { return std::filesystem::canonical(scratch_.path()) / "outside"; }
  /// `relative` below the project.
  std::filesystem::path at(std::string_view relative) const { return project() / relative; }

  /// Writes `bytes` to `relative` below the project, making its folders.
  void file(std::string_view relative, std::string_view bytes) const {
    const auto path = at(relative);
    std::filesystem::create_directories(path.parent_path());
    common::os::testing::write_plain(path, bytes);
  }
  /// Makes the folder `relative` below the project.
  void folder(std::string_view relative) const { std::filesystem::create_directories(at(relative)); }
  /// Makes `relative` below the project a symbolic link holding `target`.
  void link(std::string_view relative, const std::filesystem::path& target) const {
    std::filesystem::create_directories(at(relative).parent_path());
    std::filesystem::create_symlink(target, at(relative));
  }
  /// Makes `relative` below the project a FIFO.
  void fifo(std::string_view relative) const {
    if (::mkfifo(at(relative).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  /// The bytes of `relative` below the project.
  std::string read(std::string_view relative) const { return common::os::testing::read_plain(at(relative)); }

 private:
  common::os::testing::TempDir scratch_;
};

/// Whether the tests run as root, which writes through any permission bit.
inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace brackmoor::files::testing

namespace brackmoor::files {
/// Shows a FileError in a failed expectation as its kind and text.
inline void PrintTo(const FileError& error, std::ostream* out) {
  *out << "FileError(" << static_cast<int>(error.kind) << ", \"" << error.message << "\")";
}
}  // namespace brackmoor::files
