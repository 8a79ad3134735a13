// The entry points of the skill, MCP server and memory operations, which
// the mutation table names.
#pragma once

#include "app-core/mutate_base/context.h"

namespace brackmoor::core::mutations {

// skills.cpp
Task<Status> skill_add(MutationContext& context, const bj::value& value);
Task<Status> skill_edit(MutationContext& context, const bj::value& value);
Task<Status> skill_toggle(MutationContext& context, const bj::value& value);
Task<Status> skill_delete(MutationContext& context, const bj::value& value);
// mcp_memory.cpp
Task<Status> mcp_save(MutationContext& context, const bj::value& value);
Task<Status> mcp_delete(MutationContext& context, const bj::value& value);
Task<Status> memory_save(MutationContext& context, const bj::value& value);
Task<Status> memory_delete(MutationContext& context, const bj::value& value);

}  // namespace brackmoor::core::mutations
