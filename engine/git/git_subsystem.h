// Git as one registration unit: the desktop's eleven Git methods and the
// "git_project" tool family over the engine's Git host and the local
// history service, and the host's stop when the app locks and when the
// engine ends.
#pragma once

#include "app-core/core/subsystem.h"
#include "engine/git/git_host.h"
#include "engine/git/git_host_actions.h"
#include "engine/local_history/local_history_service.h"

namespace brackmoor::engine::git {

core::Subsystem git_subsystem(GitHostHandle host, local_history::LocalHistoryHandle history, GitDesktop desktop);

}  // namespace brackmoor::engine::git
