// How the program has the system start another program for a file or an
// address (the default browser, a chosen editor): without the variables the
// program set for its own web processes.
#pragma once

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace brackmoor::shell {

/// A new launch context, owned by the caller (g_object_unref).
GAppLaunchContext* new_launch_context();

}  // namespace brackmoor::shell
