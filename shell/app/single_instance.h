// One running application per user: a lock file held for the life of the
// process and a Unix socket beside it, both in $XDG_RUNTIME_DIR (else in a
// private folder of our own under /tmp). A second start connects to the
// socket, which asks the running instance to bring its main window forward.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/os/files.h"

namespace brackmoor::shell {

/// What a second start says on standard error before it ends with 0.
inline constexpr std::string_view kHandedOverText =
    "Wrenhollow is already running; its window was brought forward.\n";

/// What the instance check found.
struct InstanceClaim {
  /// True when this process is the running instance; false when another
  /// one holds the lock (it has been asked to come forward).
  bool primary = false;
  common::os::UniqueFd lock;    ///< the held lock file (primary only)
  common::os::UniqueFd listen;  ///< the socket second starts connect to (primary only; may be closed)
};

/// The folder of the lock and the socket.
std::filesystem::path instance_folder();

/// Takes the lock, or hands the start over to the running instance. A lock
/// that cannot be taken for another reason (no usable folder) lets this
/// process run on its own.
InstanceClaim claim_single_instance();

/// Accepts one waiting second start on `listen` and acknowledges it; true
/// when there was one. Called when the socket is readable.
bool accept_second_start(int listen);

}  // namespace brackmoor::shell
