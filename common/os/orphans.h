// The members of a child's process group that outlive its leader become this
// process's children (the engine is their subreaper); every owner of a
// child group reaps them the same way, by group, never with waitpid(-1).
#pragma once

#include <sys/types.h>

namespace brackmoor::common::os {

/// Reaps the group's members that became this process's children when
/// their leader went (the engine is their subreaper); true once none is left.
bool reap_orphaned_members(pid_t group);

}  // namespace brackmoor::common::os
