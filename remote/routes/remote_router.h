// The route table of the remote API over one run's state.
#pragma once

#include "remote/server/remote_request.h"

#include <memory>

namespace brackmoor::remote {

/// The router of one run: every route's handler, and the run's empty
/// idempotency table.
std::shared_ptr<RemoteRouter> build_remote_router(std::shared_ptr<const RemoteServerState> state);

}  // namespace brackmoor::remote
