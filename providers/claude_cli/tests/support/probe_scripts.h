// Real programs for the capture and detection tests: shell scripts written
// into a scratch folder that is removed with the test, and the checks of
// whether a process they started is still there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers::testing {

/// A fresh folder under $TMPDIR (else /tmp), removed with all it holds.
class ScratchFolder {
 public:
  ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  /// Writes `relative` (its folders made) as "#!/bin/sh" and `body`, mode 0755.
  std::filesystem::path write_script(std::string_view relative, std::string_view body) const;
  /// Writes `relative` (its folders made) with `bytes` and `mode`.
  std::filesystem::path write_file(std::string_view relative, std::string_view bytes, unsigned mode) const;

 private:
  std::filesystem::path path_;
};

/// The whole content of a file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

/// The process id a script wrote into `path` (a number and a line feed),
/// once it is there; none when it did not come within the tests' bound.
std::optional<pid_t> wait_for_pid_file(const std::filesystem::path& path);

/// Whether the process is still there in any state, a zombie included.
bool process_listed(pid_t pid);

/// Waits, within the tests' bound, until the process is no longer listed.
bool wait_until_gone(pid_t pid);

}  // namespace brackmoor::providers::testing
