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

}  // namespace
}  // namespace brackmoor::core
