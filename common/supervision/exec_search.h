// The last step of a child's start, shared by the process that starts a
// child itself and by a child's supervisor: system calls only, as both run it
// between vfork and exec.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace brackmoor::common::os::supervision {

/// Runs the first of `count` candidate paths that can be run; returns the
/// error to report when none could. A PATH search goes past a name that is
/// missing there and reports EACCES when one was found but not runnable.
inline int exec_first(const char* const* candidates, std::size_t count, bool searching, char* const* argv,
                      char* const* envp) {
  bool denied = false;
  for (std::size_t i = 0; i < count; ++i) {
    ::execve(candidates[i], argv, envp);
    const int error = errno;
    if (!searching) return error;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ELOOP && error != ENAMETOOLONG) {
      return error;
    }
  }
  return denied ? EACCES : ENOENT;
}

}  // namespace brackmoor::common::os::supervision
