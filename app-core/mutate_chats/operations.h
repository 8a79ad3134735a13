// The chat operations' entry points: the workspace-wide records, the chats
// themselves and a chat's Action Item. The mutation table names them.
#pragma once

#include "app-core/mutate_base/context.h"

namespace brackmoor::core::mutations {

// setup.cpp
Task<Status> setup(MutationContext& context, const bj::value& value);
Task<Status> assistant(MutationContext& context, const bj::value& value);
Task<Status> selection(MutationContext& context, const bj::value& value);
// chats.cpp
Task<Status> chat_create(MutationContext& context, const bj::value& value);
Task<Status> chat_select(MutationContext& context, const bj::value& value);
Task<Status> chat_delete(MutationContext& context, const bj::value& value);
Task<Status> chat_settings(MutationContext& context, const bj::value& value);
// action_select.cpp
Task<Status> action_select(MutationContext& context, const bj::value& value);

}  // namespace brackmoor::core::mutations
