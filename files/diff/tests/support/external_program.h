// Runs a real program (diff, patch, git, gzip, sha256sum) as the file
// engine's tests' independent judge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::files::testing {

/// What one run answered.
struct ProgramRun {
  int exit_code = -1;  ///< -1 when it could not start or did not exit normally
  std::string out;     ///< standard output
  std::string err;     ///< standard error
};

/// Runs `argv` (argv[0] looked up in PATH) in `working_folder` (this
/// process's when none), with `input` as its standard input (empty input
/// when none), and waits for it to end.
ProgramRun run_program(const std::vector<std::string>& argv, const std::optional<std::string>& input = std::nullopt,
                       const std::optional<std::filesystem::path>& working_folder = std::nullopt);

/// The standard output of a run that must exit with 0; fails the calling
/// test (and answers "") otherwise.
std::string program_output(const std::vector<std::string>& argv, const std::optional<std::string>& input = std::nullopt,
                           const std::optional<std::filesystem::path>& working_folder = std::nullopt);

}  // namespace brackmoor::files::testing
