#include "common/os/orphans.h"

#include <sys/wait.h>

#include <cerrno>

namespace brackmoor::common::os {

bool reap_orphaned_members(pid_t group) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return true;  // ECHILD: no child of ours is left in the group
    }
    if (info.si_pid == 0) return false;  // one is still dying
  }
}

}  // namespace brackmoor::common::os
