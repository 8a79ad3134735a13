// A fresh directory under $TMPDIR (or /tmp) for one test, removed afterwards.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace brackmoor::common::os::testing {

// Gives a test its own scratch directory, small helpers to fill and inspect files there, and a way
// to make large writes fail. The helpers take full paths, usually built with TempDir's operator/,
// and keep no state. The two classes undo their effect in their destructors and cannot be copied,
// so each undoes it once. The size limit and signal setting belong to the whole process, so other
// threads feel them too.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/brackmoor-os-XXXXXX";
    // mkdtemp replaces the six X's in place, so `pattern` must be writable and is the real path
    // only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // Tests may leave folders without write or search permission behind.
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      // A folder is visited before the iterator descends into it, so the chmod comes in time.
      // is_directory follows links: without the symlink test, a link to an outside folder would
      // get that folder's mode changed.
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        ::chmod(it->path().c_str(), 0700);
      }
    }
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_plain(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string read_plain(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Judges a symlink itself, not its target. A regular file's 0100644 gives 0644; a missing path
// gives 0, the same as mode 0000.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

/// The names in a folder.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

/// Lowers the process's file size limit to `bytes` until it goes, with
/// SIGXFSZ ignored: a write past the limit then fails with EFBIG.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, &previous_signal_) != 0 || ::getrlimit(RLIMIT_FSIZE, &previous_) != 0) {
      throw std::runtime_error("cannot read the file size limit");
    }
    rlimit lowered = previous_;
    // Only the soft limit drops. The hard limit stays, so the destructor can raise the soft one
    // again without privileges.
    lowered.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::runtime_error("cannot lower the file size limit");
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::sigaction(SIGXFSZ, &previous_signal_, nullptr);
  }

 private:
  rlimit previous_{};
  struct sigaction previous_signal_ {};
};

}  // namespace brackmoor::common::os::testing
