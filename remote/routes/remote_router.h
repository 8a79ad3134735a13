// The route table of the remote API over one run's state.
#pragma once

#include "remote/server/remote_request.h"

#include <memory>

namespace brackmoor::remote {

class IdempotencyTable;

/// The router of one run: every route's handler, and the run's empty
/// idempotency table.
std::shared_ptr<RemoteRouter> build_remote_router(std::shared_ptr<const RemoteServerState> state);

/// The router over a table of the caller's (tests: an injected clock, a look
/// at the entries).
std::shared_ptr<RemoteRouter> build_remote_router(std::shared_ptr<const RemoteServerState> state,
                                                  std::shared_ptr<IdempotencyTable> table);

}  // namespace brackmoor::remote
