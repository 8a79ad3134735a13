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
// with_workspace_and_run and with_core_and_store take two of them in that
// order; the persist lock and the subagent limits are held alone.
#pragma once

#include "app-core/core/app_core.h"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <source_location>
#include <type_traits>

namespace brackmoor::core {

namespace detail {

template <class T>
inline constexpr bool kIsCoroutineTask = false;
template <class T, class Executor>
inline constexpr bool kIsCoroutineTask<boost::asio::awaitable<T, Executor>> = true;

}  // namespace detail

/// A step that may run under a lock: called with the guarded state, it
/// answers a value or nothing, and never a task that would suspend.
template <class Step, class... State>
concept LockedStep = std::invocable<Step&, State&...> &&
                     !std::is_reference_v<std::invoke_result_t<Step&, State&...>> &&
                     !detail::kIsCoroutineTask<std::invoke_result_t<Step&, State&...>>;

/// Runs `step(WorkspaceState&)` with the core lock held; answers what the step answers.
template <class Step>
  requires LockedStep<Step, WorkspaceState>
std::invoke_result_t<Step&, WorkspaceState&> with_workspace(
    AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
  auto inner = core.core.lock(where);
  return step(inner->workspace);
}

/// Runs `step(CoreInner&)` with the core lock held: for a step that reads or
/// sets when the workspace last changed beside the workspace itself.
template <class Step>
  requires LockedStep<Step, CoreInner>
std::invoke_result_t<Step&, CoreInner&> with_core(AppCore& core, Step&& step,
                                                  std::source_location where = std::source_location::current()) {
  auto inner = core.core.lock(where);
  return step(*inner);
}

/// Runs `step(CoreInner&, StoreBookkeeping&)` holding the core lock and then
/// the store lock, the one order in which the two are held together.
template <class Step>
  requires LockedStep<Step, CoreInner, StoreBookkeeping>
std::invoke_result_t<Step&, CoreInner&, StoreBookkeeping&> with_core_and_store(
    AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
  auto inner = core.core.lock(where);
  auto bookkeeping = core.store.lock(where);
  return step(*inner, *bookkeeping);
}

/// Runs `step(WorkspaceState&, RunState&)` holding the core lock and then the
/// run lock: for a step that decides on the workspace and the running work
/// at once.
template <class Step>
  requires LockedStep<Step, WorkspaceState, RunState>
std::invoke_result_t<Step&, WorkspaceState&, RunState&> with_workspace_and_run(
    AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
  auto inner = core.core.lock(where);
  auto run = core.run.lock(where);
  return step(inner->workspace, *run);
}

/// Runs `step(RunState&)` with the run lock held; answers what the step answers.
template <class Step>
  requires LockedStep<Step, RunState>
std::invoke_result_t<Step&, RunState&> with_run_state(AppCore& core, Step&& step,
                                                      std::source_location where = std::source_location::current()) {
  auto run = core.run.lock(where);
  return step(*run);
}

/// Runs `step(PersistState&)` with the persist lock held, which is held alone.
template <class Step>
  requires LockedStep<Step, PersistState>
std::invoke_result_t<Step&, PersistState&> with_persist_state(
    AppCore& core, Step&& step, std::source_location where = std::source_location::current()) {
  auto persist = core.persist.lock(where);
  return step(*persist);
}

}  // namespace brackmoor::core
