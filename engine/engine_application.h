// The engine's application as it stands: the core handle cell, the request
// path and the notice handler. Services join it as they are built.
#pragma once

#include "engine/application.h"
#include "engine/bootstrap.h"

#include <memory>

namespace brackmoor::engine {

/// Builds the application from what the handshake produced.
Task<Result<std::unique_ptr<Application>>> start_application(StartRequest request, DesktopLinkPtr link,
                                                             StartHooks hooks);

}  // namespace brackmoor::engine
