// The settings operations' entry points, which the mutation table names.
#pragma once

#include "app-core/mutate_base/context.h"

namespace brackmoor::core::mutations {

// multi_model.cpp
Task<Status> multi_model_settings(MutationContext& context, const bj::value& value);
// native_update.cpp
Task<Status> native_claude_settings(MutationContext& context, const bj::value& value);
// An error can still leave the new flag stored.
Task<Status> update_settings(MutationContext& context, const bj::value& value);
// context.cpp
Task<Status> context_layers(MutationContext& context, const bj::value& value);
// Needs "threshold" in every call.
Task<Status> context_settings(MutationContext& context, const bj::value& value);
// groups.cpp
Task<Status> browser_settings(MutationContext& context, const bj::value& value);
// Omitted members keep their stored state.
Task<Status> sidebar_settings(MutationContext& context, const bj::value& value);
// An omitted "detectLoops" is stored as true.
Task<Status> execution_settings(MutationContext& context, const bj::value& value);
// Needs a valid limit even when switching subagents off.
Task<Status> subagent_settings(MutationContext& context, const bj::value& value);
// Omitted sizes and palette keep usable stored values; omitted stars are turned off.
Task<Status> appearance_settings(MutationContext& context, const bj::value& value);
// Needs "pauseAtPercent" in every call.
Task<Status> usage_limit_settings(MutationContext& context, const bj::value& value);

}  // namespace brackmoor::core::mutations
