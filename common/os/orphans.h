// Members of a child's process group that outlived their leader become the
// children of the nearest subreaper: the child's supervisor (supervisor.h),
// which reaps them itself, or this process where no supervisor runs (the
// engine is their subreaper). Here they must be reaped by group, never by
// waitpid(-1), which would take other owners' children. Descendants that
// left the group (setsid) come back the same way and are reaped by
// reap_adopted_orphans (adopted_orphans.h).
#pragma once

#include <sys/types.h>

namespace brackmoor::common::os {

/// Reaps the members of `group` that are this process's children and have
/// exited; true once none is left, false while one is still dying.
bool reap_orphaned_members(pid_t group);

}  // namespace brackmoor::common::os
