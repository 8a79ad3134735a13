// git 2.39 as the store's judge: run without system or user configuration,
// on a scratch store of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/os/files.h"
#include "common/os/tests/temp_dir.h"
#include "files/diff/tests/support/external_program.h"

namespace brackmoor::local_git::testing {

using files::testing::ProgramRun;

/// Runs git with `args`, `input` as its standard input, and `env` entries
/// ("NAME=value") set for this run only. The first call points HOME at a
/// scratch folder and turns off the system configuration for the process.
ProgramRun run_git(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
                   const std::vector<std::string>& env = {});

/// The standard output of a git run that must exit with 0 (fails the test otherwise).
std::string git_output(const std::vector<std::string>& args,
                       const std::optional<std::string>& input = std::nullopt,
                       const std::vector<std::string>& env = {});

/// `text` without its final line feed.
std::string chomp(std::string text);

/// A fresh bare repository made by `git init` in a scratch folder, with its
/// objects folder opened for the store.
class ScratchStore {
 public:
  ScratchStore();

  /// The repository folder (for git --git-dir).
  const std::filesystem::path& repo() const { return repo_; }
  /// The opened objects folder.
  int objects() const { return objects_.get(); }
  /// The scratch folder around the repository.
  const common::os::testing::TempDir& scratch() const { return scratch_; }
  /// git --git-dir=<repo> `args`, which must succeed; its output.
  std::string git(const std::vector<std::string>& args,
                  const std::optional<std::string>& input = std::nullopt,
                  const std::vector<std::string>& env = {}) const;
  /// The loose object file of `hex` (40 digits).
  std::filesystem::path object_file(const std::string& hex) const;
  /// Names in the objects folder's fan-out folders that are no object files.
  std::vector<std::string> stray_files() const;

 private:
  common::os::testing::TempDir scratch_;
  std::filesystem::path repo_;
  common::os::UniqueFd objects_;
};

}  // namespace brackmoor::local_git::testing
