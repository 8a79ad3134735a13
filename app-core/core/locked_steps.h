// Short steps that run with the core's locks held. A step is an ordinary
// function of the guarded state: it cannot be a coroutine, so no lock is
// ever held across a co_await, and it answers a value, so no reference into
// the state outlives the lock. A step calls nothing outside the core either
// (core_lock.h): what it needs from a seam is fetched before, or used after.
//
// The order of the core's locks, the one order in which any two of them
// are held together:
//   1. the core lock (AppCore::core, the workspace),
//   2. the run lock (AppCore::run, running work and user waits),
//   3. the store lock (AppCore::store, the store's bookkeeping).
// with_workspace_and_run, read_workspace_and_run, with_core_and_store and
// read_workspace_and_store take two of them in that order (the last one
// takes the run lock between them for a moment); the persist lock and the
// subagent limits are held alone.
//
// A hold of the core lock that may change the workspace counts a change,
// which spoils the kept state view; a step that only reads goes through
// read_workspace (read_workspace_and_run, read_workspace_and_store beside
// another lock; with_change_time for the change time alone), which counts
// none, and with_workspace refuses it.
//
// The locks are AppCore's own: the steps are its friends, defined beside
// it (app_core.h) and found by their core argument, so a call is written
// unqualified: with_workspace(core, step).
#pragma once

#include "app-core/core/app_core.h"
