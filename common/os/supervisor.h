// The link to this process's child supervisor: a small process of its own
// that lists every child group this process has running and ends them all
// with SIGKILL once this process is gone, a SIGKILL of it included. It is a
// child of this process in a session of its own, without a death signal. A
// child's death signal reaches the child alone; the supervisor reaches its
// whole group, grandchildren that ignore SIGTERM too. Child (child.h) is its
// only user.
//
// The supervisor starts with the first child. When it cannot start (the
// system refuses to run a program from memory), children still start and
// keep their death signal only.
#pragma once

#include <sys/types.h>

#include "common/os/files.h"

namespace brackmoor::common::os {

/// A descriptor of the socket a child being started names its own group on
/// (see tell_supervisor_from_child), its own so that no other thread can
/// close it meanwhile; starts the supervisor on first use and again when it
/// is gone. Empty when there is none.
UniqueFd supervisor_socket();

/// Called by a child between fork and exec, once it leads its group: puts
/// `group` on the list without blocking, with system calls only.
void tell_supervisor_from_child(int socket, pid_t group);

/// Puts a started child's group on the list (again: a supervisor started in
/// between learns of it here).
void supervise_group(pid_t group);

/// Takes a group off the list: called once the group was sent SIGKILL and
/// before its leader is reaped, so that the list never names a group id the
/// system may give to someone else.
void release_group(pid_t group);

}  // namespace brackmoor::common::os
