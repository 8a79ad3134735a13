// Every child has a supervisor of its own (supervisor/child_supervisor.cpp):
// a small process that is the child's parent and a child subreaper, so that
// everything the child starts stays below it whatever session or group it
// takes, and that ends all of it with SIGKILL once its starter lets go of
// it or is gone, a SIGKILL of the starter included. This is what a job
// object that kills on close is elsewhere. Child (child.h) is its only user.
//
// When the system refuses to run a program from memory, children start
// without one, as direct children with their death signal only.
#pragma once

#include <string>
#include <vector>

#include "common/os/files.h"

namespace brackmoor::common::os {

/// The supervisor's program, sealed in memory and shared by every start;
/// -1 once the system refused to run it (or to make it).
int supervisor_program();

/// Called when a start found the program refused: later starts go without.
void supervisor_refused();

/// What the supervisor needs to start its child.
struct SupervisedStart {
  const std::vector<std::string>& argv;
  const std::vector<std::string>& environment;
  const std::vector<std::string>& candidates;  ///< paths to try in order
  bool searching = false;                      ///< the candidates are a PATH search
  bool on_terminal = false;                    ///< standard input becomes the controlling terminal
};

/// The plan the supervisor reads, in a sealed in-memory file; empty when
/// one could not be made.
UniqueFd supervisor_plan(const SupervisedStart& start);

}  // namespace brackmoor::common::os
