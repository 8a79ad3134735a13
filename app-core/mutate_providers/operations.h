// The provider operations' entry points, which the mutation table names;
// what they share is in provider_operations.h.
#pragma once

#include "app-core/mutate_base/context.h"

namespace brackmoor::core::mutations {

Task<Status> provider_save(MutationContext& context, const bj::value& value);
Task<Status> provider_delete(MutationContext& context, const bj::value& value);
Task<Status> model_capacity(MutationContext& context, const bj::value& value);

}  // namespace brackmoor::core::mutations
