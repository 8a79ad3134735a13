// Hands a step to with_workspace. Built by the test on demand, never with
// the tree: as it is, the step only reads and the build must fail on
// with_workspace's constraint (a read would count a change of the
// workspace); with BRACKMOOR_WRITING_STEP the step writes and the same call
// must build, so the failure is the constraint's and not a missing header
// or flag.
#include "app-core/core/app_core.h"

namespace brackmoor::core {

void hand_step(AppCore& core) {
#ifdef BRACKMOOR_WRITING_STEP
  with_workspace(core, [](WorkspaceState& workspace) { workspace.setup_complete = true; });
#else
  with_workspace(core, [](const WorkspaceState& workspace) { return workspace.setup_complete; });
#endif
}

}  // namespace brackmoor::core
