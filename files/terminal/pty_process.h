// Starting a program on a pseudo-terminal of its own: the terminal pair,
// the program in its own session with the terminal as its controlling one,
// and the handles a session keeps of both.
#pragma once

#include "common/async/guarded.h"
#include "common/os/files.h"
#include "files/jobs/terminal_threads.h"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace brackmoor::files {

/// The controlling side of a pseudo-terminal, kept for its size; several
/// threads may resize at once.
class PtyResizer {
 public:
  explicit PtyResizer(common::os::UniqueFd controller) : controller_(std::move(controller)) {}

  /// Gives the terminal its new size (no pixel size).
  std::expected<void, std::error_code> resize(std::uint16_t columns, std::uint16_t rows);

 private:
  common::async::Guarded<common::os::UniqueFd> controller_;
};

/// What to start.
struct PtyCommand {
  std::string program;
  std::vector<std::string> arguments;
  /// Set after TERM=xterm-256color and COLORTERM=truecolor (either left out
  /// when named here) and after the removals; later pairs win.
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> remove;
  bool inherit_environment = true;
  std::filesystem::path folder;  ///< already canonical
  std::uint16_t columns = 100;
  std::uint16_t rows = 30;
};

/// A started program and its terminal.
struct PtyProcess {
  std::shared_ptr<TerminalProcessTree> tree;
  pid_t pid = 0;  ///< the leader: its group and session id too
  /// A copy of the controlling side, for the output; non-blocking, as all
  /// the copies are.
  common::os::UniqueFd reader;
  common::os::UniqueFd writer;  ///< another copy, for the input
  std::shared_ptr<PtyResizer> resizer;
};

/// Opens a terminal of the command's size and starts the program on it,
/// exec'd directly. The start runs on one long-lived thread of this
/// process, so a program never dies with the thread of the caller that
/// started it. The error is the system's, for the user's sentence.
std::expected<PtyProcess, std::error_code> spawn_pty_process(const PtyCommand& command);

}  // namespace brackmoor::files
