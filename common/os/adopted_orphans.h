// The children this process started itself, told apart from the orphans it
// adopted. The engine is a subreaper, so a descendant whose parent dies
// comes back to it unless a nearer subreaper takes it: a child's own
// supervisor (supervisor.h) keeps everything below it, so what comes back
// here is what a supervisor ended by someone else left, or, where no
// supervisor can run, a member of a child's group (reaped by group, see
// orphans.h) or one that left the group in a session of its own, as a
// browser's crash handler does, and has no group to be found by. The
// latter are reaped here.
//
// The list holds the pids this process started itself: each Child's
// supervisor, or its leader where none runs (child.h), counted as starting
// from before their vfork until they are listed, so that no reaper takes
// one unlisted (the lock is never held across the vfork, whose child may
// hang in chdir or exec). A pid
// leaves the list when its owner reaps it, under the same lock, so a reaper
// never takes another owner's child, and a pid the system gives out again
// is never mistaken for the one that had it. Any other child of this
// process is an adopted orphan, so a process that starts children any
// other way (fork, posix_spawn, popen) must not reap here: it would take
// those children too.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace brackmoor::common::os {

/// A process's start time: clock ticks since boot (field 22 of
/// /proc/<pid>/stat).
using StartTime = std::uint64_t;

/// What this type reads of /proc/<pid>/stat.
struct ProcessStat {
  char state = '?';          ///< field 3: R, S, D, Z, ...
  pid_t parent = 0;          ///< field 4: the parent's process id
  StartTime start_time = 0;  ///< field 22
  bool operator==(const ProcessStat&) const = default;
};

/// Parses one /proc/<pid>/stat line. The command name (field 2) may hold
/// spaces and parentheses, so the fields are counted from its last ')'.
/// Empty when the line is cut short or a field is not a number.
std::optional<ProcessStat> parse_process_stat(std::string_view line);

/// The stat of process `pid`; empty once it is gone (reaped).
std::optional<ProcessStat> read_process_stat(pid_t pid);

/// When `pid` started; empty once it is gone. A zombie still has it.
std::optional<StartTime> process_start_time(pid_t pid);

/// One child of this process, as /proc showed it.
struct ChildProcess {
  pid_t pid = 0;
  ProcessStat stat;
};

/// Every child of this process /proc shows now, its own and adopted alike.
std::vector<ChildProcess> children_of_this_process();

/// Puts a child being started on the list: made before its fork, it counts
/// a start under way (no reaper takes anything meanwhile) until add() lists
/// the pid the fork returned or it is dropped unlisted.
class OwnChildStart {
 public:
  OwnChildStart();
  OwnChildStart(const OwnChildStart&) = delete;
  OwnChildStart& operator=(const OwnChildStart&) = delete;
  ~OwnChildStart();

  /// Lists `pid` as one of this process's own children; room for it was
  /// made before the fork, so it cannot fail.
  void add(pid_t pid) noexcept;

 private:
  bool added_ = false;
};

/// Waits for the listed child `pid` to exit, then reaps it and takes it
/// off the list at once. Blocking.
void reap_own_child(pid_t pid);

/// Takes `pid` off the list when it was reaped by something outside this
/// type (SIGCHLD ignored, a stray waitpid(-1)).
void forget_own_child(pid_t pid);

/// Reaps every child of this process that is not on the list and has
/// exited; returns how many of those started at or after `since` (0: any
/// time) are still running. While a child is being started it reaps
/// nothing and counts every unlisted one since `since` as running. Never
/// waitpid(-1), which would take other owners' children.
std::size_t reap_adopted_orphans(StartTime since);

}  // namespace brackmoor::common::os
