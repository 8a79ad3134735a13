// The steps a test may hook into, in builds with fault injection.
#include "cloud/local/local_steps.h"

#include <utility>

namespace brackmoor::cloud::local {

#ifdef BRACKMOOR_FAULT_INJECTION
namespace {
// One hook per thread, so a second thread that makes the change a test asks
// for runs the layer's steps without meeting the hook itself.
thread_local LocalStepHook steps_hook;
}  // namespace

ScopedLocalStepHook::ScopedLocalStepHook(LocalStepHook hook) : previous_(std::exchange(steps_hook, std::move(hook))) {}

ScopedLocalStepHook::~ScopedLocalStepHook() { steps_hook = std::move(previous_); }
#endif

namespace detail {

void reach_step([[maybe_unused]] LocalStep step, [[maybe_unused]] std::string_view name) {
#ifdef BRACKMOOR_FAULT_INJECTION
  if (steps_hook) steps_hook(step, name);
#endif
}

}  // namespace detail

}  // namespace brackmoor::cloud::local
