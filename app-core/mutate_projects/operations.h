// The project operations' entry points, which the mutation table names.
#pragma once

#include "app-core/mutate_base/context.h"

namespace brackmoor::core::mutations {

Task<Status> project(MutationContext& context, const bj::value& value);
Task<Status> project_select(MutationContext& context, const bj::value& value);
Task<Status> project_delete(MutationContext& context, const bj::value& value);

}  // namespace brackmoor::core::mutations
