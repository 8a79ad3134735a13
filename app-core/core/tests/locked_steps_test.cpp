#include "app-core/core/locked_steps.h"

namespace brackmoor::core {
namespace {

// A step that could suspend with the lock held, or that hands out a reference
// into the guarded state, is refused when the caller is compiled.
static_assert(LockedStep<decltype([](WorkspaceState&) { return 1; }), WorkspaceState>);
static_assert(LockedStep<decltype([](RunState&) {}), RunState>);
static_assert(!LockedStep<decltype([](WorkspaceState&) -> Task<int> { co_return 1; }), WorkspaceState>);
static_assert(!LockedStep<decltype([](RunState&) -> Task<void> { co_return; }), RunState>);
static_assert(!LockedStep<decltype([](WorkspaceState& workspace) -> WorkspaceState& { return workspace; }),
                          WorkspaceState>);
static_assert(!LockedStep<decltype([](CoreInner&) { return 1; }), CoreInner, StoreBookkeeping>);
static_assert(LockedStep<decltype([](WorkspaceState&, RunState&) { return 1; }), WorkspaceState, RunState>);
static_assert(!LockedStep<decltype([](WorkspaceState&, RunState&) -> Task<int> { co_return 1; }), WorkspaceState,
                          RunState>);

// with_workspace counts a change, so it refuses a step that only reads, judged
// by the parameter the step declares; read_workspace takes such a step.
template <class Step>
concept HeldToChange = requires(AppCore& core, Step step) { with_workspace(core, step); };
template <class Step>
concept HeldToRead = requires(AppCore& core, Step step) { read_workspace(core, step); };

static_assert(HeldToChange<decltype([](WorkspaceState& workspace) { workspace.setup_complete = true; })>);
static_assert(HeldToChange<decltype([](auto& workspace) { workspace.setup_complete = true; })>);
static_assert(!HeldToChange<decltype([](const WorkspaceState& workspace) { return workspace.setup_complete; })>);
static_assert(!HeldToChange<decltype([](const auto& workspace) { return workspace.setup_complete; })>);
static_assert(!HeldToChange<decltype([](auto&& workspace) { return workspace.setup_complete; })>);
static_assert(!HeldToChange<decltype([](WorkspaceState workspace) { return workspace.setup_complete; })>);
static_assert(HeldToRead<decltype([](const WorkspaceState& workspace) { return workspace.setup_complete; })>);
static_assert(HeldToRead<decltype([](auto& workspace) { return workspace.setup_complete; })>);

}  // namespace
}  // namespace brackmoor::core
