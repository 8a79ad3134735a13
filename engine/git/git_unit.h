// Git as one registration unit: the desktop's eleven Git methods and the
// "git_project" tool family over the engine's Git host and the local
// history service, and the host's stop when the app locks and when the
// engine ends.
#pragma once

#include "app-core/core/unit.h"
#include "engine/git/git_host.h"
#include "engine/git/git_host_actions.h"
#include "engine/local_history/local_history_service.h"
#include "engine/unit/unit_context.h"

namespace brackmoor::engine::git_unit {

core::Unit make_git_unit(GitHostHandle host, local_history_unit::LocalHistoryHandle history, GitDesktop desktop);

/// The unit: it prepares the Git service with the session's Git options
/// (in builds with fault injection BRACKMOOR_GIT_HOSTING names the hosting
/// providers' base, for tests), over the local history service that an
/// earlier unit provides.
Task<Result<core::Unit>> open_git_unit(const UnitContext& context);

}  // namespace brackmoor::engine::git_unit
